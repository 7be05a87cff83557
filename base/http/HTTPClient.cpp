/*
 * Runs HTTP requests over the opener that init() chooses from the proxy setting. Settings should
 * be loaded before init(), which hands the time-outs to the opener. perform() loops over sign,
 * send and inspect, changing the caller's request in place, so each attempt starts from what the
 * previous one left. sendOnce() does one exchange and turns failures into a response that explains
 * them. The table of failed sources stands apart: callers fill and query it, and perform() does
 * not look at it.
 */
#include "base/http/HTTPClient.h"

#include <openssl/err.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/Base64.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/http/HTTPProxyOpener.h"

namespace {

// Printing empties the thread's OpenSSL error queue into a memory BIO. The text is copied out
// before the BIO is freed, because data points into the BIO's own memory.
std::string tlsErrorQueue()
{
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem)
        return "";
    ERR_print_errors(mem);
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(mem);
    return out;
}

// Removes "." and ".." segments of an absolute path.
std::string removeDotSegments(const std::string& path)
{
    std::vector<std::string> out;
    size_t start = 1;
    // Running up to and including the size yields a last empty segment for a path ending in a
    // slash, so "/a/" stays "/a/". "/a/b/../c" becomes "/a/c", and "/a/.." becomes "/", as a final
    // dot segment also leaves an empty one. A ".." at the root has nothing to remove and is
    // ignored.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string seg = path.substr(start, end - start);
        const bool last = end == path.size();
        if (seg == ".") {
            if (last)
                out.emplace_back();
        } else if (seg == "..") {
            if (!out.empty())
                out.pop_back();
            if (last)
                out.emplace_back();
        } else {
            out.push_back(seg);
        }
        start = end + 1;
    }
    std::string joined;
    for (const std::string& s : out)
        joined += "/" + s;
    return joined.empty() ? "/" : joined;
}

// The user and password go along with the headers; otherwise BasicAuth would rebuild the header at
// the next attempt.
void dropCredentials(HTTPRequest& request)
{
    for (auto it = request.headers.begin(); it != request.headers.end();)
        it = isCredentialHeader(it->first) ? request.headers.erase(it) : std::next(it);
    request.user.clear();
    request.password.clear();
}

// The length of a single "bytes=FIRST-LAST" range of the request, or -1.
int64_t requestedRangeLength(const HTTPRequest& request)
{
    const auto it = request.headers.find("Range");
    if (it == request.headers.end() || it->second.compare(0, 6, "bytes=") != 0)
        return -1;
    const std::string& v = it->second;
    const size_t dash = v.find('-', 6);
    long long first = 0, last = 0;
    if (dash == std::string::npos || !parseIntStrict(v.substr(6, dash - 6).c_str(), 0, INT64_MAX, first) ||
        !parseIntStrict(v.substr(dash + 1).c_str(), 0, INT64_MAX, last) || last < first)
        return -1;
    // Both ends count: "bytes=0-99" is 100 bytes.
    return last - first + 1;
}

// A time-out setting in seconds, as milliseconds: a whole decimal number
// above 0 and up to a day.
int timeoutSetting(const char* name, int current)
{
    const char* text = std::getenv(name);
    if (!text)
        return current;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    // strtod alone would accept leading spaces, a sign, "inf" and "nan", so the first character
    // must be a digit; the end check refuses trailing text such as "5s".
    if (!(*text >= '0' && *text <= '9') || *end != '\0' || errno != 0 || !(seconds >= 0.001 && seconds <= 86400))
        throw InvalidArgument(format_message("Invalid %s value %s: a time in seconds from 0.001 to 86400\n", name,
                                             text));
    // Adding 0.5 rounds to the nearest millisecond: "2.5" gives 2500. The upper limit of a day,
    // 86400000 ms, fits an int.
    return static_cast<int>(seconds * 1000 + 0.5);
}

} // namespace

void HTTPClient::loadSettings()
{
    timeouts.connectMs = timeoutSetting("PELORATH_HTTP_CONNECT_TIMEOUT", timeouts.connectMs);
    // The variable is tested first because calling timeoutSetting() with it unset would overwrite
    // ioMs with the exchange time-out.
    if (std::getenv("PELORATH_HTTP_TIMEOUT"))
        timeouts.ioMs = timeouts.exchangeMs = timeoutSetting("PELORATH_HTTP_TIMEOUT", timeouts.exchangeMs);
    // This count is for remote files; the loop in perform() has its own limit of five.
    if (const char* text = std::getenv("PELORATH_HTTP_ATTEMPTS")) {
        if (!parseIntStrict(text, 1, 100, attempts))
            throw InvalidArgument(
                format_message("Invalid PELORATH_HTTP_ATTEMPTS value %s: a whole number from 1 to 100\n", text));
    }
    if (const char* text = std::getenv("PELORATH_HTTP_PLAIN_CREDENTIALS")) {
        long long on = 0;
        if (!parseIntStrict(text, 0, 1, on))
            throw InvalidArgument(
                format_message("Invalid PELORATH_HTTP_PLAIN_CREDENTIALS value %s: 0 or 1\n", text));
        allowPlainCredentials = on != 0;
    }
}

void HTTPAuth::sign(HTTPRequest&) {}

void HTTPAuth::redirect(HTTPRequest& request, const HTTPResponse& response)
{
    // Without a location the request stays as it was, and perform() then sends it again as its
    // next attempt.
    const auto location = response.headers.find("location");
    if (location != response.headers.end())
        resolveLocation(request, location->second);
}

void resolveLocation(HTTPRequest& request, const std::string& location)
{
    std::string ref = location.substr(0, location.find('#'));
    std::string query;
    bool hasQuery = false;
    const size_t q = ref.find('?');
    if (q != std::string::npos) {
        query = ref.substr(q + 1);
        hasQuery = true;
        ref.resize(q);
    }
    const size_t sep = ref.find("://");
    const size_t firstSlash = ref.find('/');
    std::string authority;
    bool hasAuthority = false;
    if (sep != std::string::npos && (firstSlash == std::string::npos || sep < firstSlash)) {
        request.scheme = ref.substr(0, sep);
        ref = ref.substr(sep + 1); // now "//authority/path"
    }
    // Absolute locations were reduced to this form above, so they share the branch with
    // "//host/path", which keeps the request's scheme.
    if (ref.compare(0, 2, "//") == 0) {
        const size_t pathAt = ref.find('/', 2);
        authority = ref.substr(2, pathAt == std::string::npos ? std::string::npos : pathAt - 2);
        ref = pathAt == std::string::npos ? std::string() : ref.substr(pathAt);
        hasAuthority = true;
    }
    if (hasAuthority) {
        const size_t at = authority.rfind('@');
        if (at != std::string::npos)
            authority = authority.substr(at + 1);
        const size_t colon = authority.find(':');
        request.host = authority.substr(0, colon);
        // A location with a host but no port clears the old port, so a port from the previous
        // origin isn't carried to the new one.
        request.port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
        request.path = removeDotSegments(ref.empty() ? std::string("/") : ref);
        request.query = query;
        return;
    }
    if (ref.empty()) {
        // Only a query (or nothing): the path stays.
        if (hasQuery)
            request.query = query;
        return;
    }
    if (ref[0] == '/') {
        request.path = removeDotSegments(ref);
    } else {
        // A relative reference replaces what follows the last slash: "c" against "/a/b" gives
        // "/a/c", and "../c" against "/a/b/d" gives "/a/c".
        const size_t dirEnd = request.path.rfind('/');
        const std::string base = dirEnd == std::string::npos ? "/" : request.path.substr(0, dirEnd + 1);
        request.path = removeDotSegments(base + ref);
    }
    // The old query is dropped even when the location has none.
    request.query = query;
}

void BasicAuth::sign(HTTPRequest& request)
{
    if (request.user.empty() && request.password.empty())
        return;
    const char* name = proxy_ ? "Proxy-Authorization" : "Authorization";
    if (request.headers.count(name))
        return;
    // User "a" with password "b" encodes "a:b" and sends "Basic YTpi".
    const std::string pair = request.user + ":" + request.password;
    request.headers[name] = "Basic " + base64Encode(pair.data(), static_cast<uint32_t>(pair.size()), true);
}

HTTPClient::~HTTPClient() = default;

void HTTPClient::rememberFailure(const std::string& key, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(failedMutex_);
    // emplace leaves an existing entry untouched, which is what preserves the first reason.
    failed_.emplace(key, reason);
}

bool HTTPClient::failedBefore(const std::string& key, std::string* reason)
{
    std::lock_guard<std::mutex> lock(failedMutex_);
    const auto it = failed_.find(key);
    if (it == failed_.end()) return false;
    // Copied while the lock is held; for an unknown key the caller's string is not changed.
    if (reason) *reason = it->second;
    return true;
}

void HTTPClient::init()
{
    const char* value = std::getenv("http_proxy");
    if (!value)
        value = std::getenv("HTTP_PROXY");
    if (!value) {
        opener_ = std::make_unique<HTTPOpener>(tls, timeouts);
        return;
    }
    std::string text = value, scheme = "http", rest = text;
    const size_t sep = text.find("://");
    if (sep != std::string::npos) {
        scheme = text.substr(0, sep);
        rest = text.substr(sep + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    std::string user, password;
    // User information has to come off before the port is looked for, since "u:p@proxy:3128" has
    // an earlier colon that belongs to the password.
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userPart = rest.substr(0, at);
        const size_t colon = userPart.find(':');
        user = userPart.substr(0, colon);
        if (colon != std::string::npos)
            password = userPart.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    // With no port given, the scheme's name is passed as the port.
    std::string host = rest, port = scheme;
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (scheme == "http")
        opener_ = std::make_unique<HTTPProxyOpener>(tls, host, port, user, password, timeouts);
    else if (scheme == "socks" || scheme == "socks5")
        opener_ = std::make_unique<SOCKS5Opener>(tls, host, port, user, password, timeouts);
    else
        opener_ = std::make_unique<HTTPOpener>(tls, timeouts);
}

bool HTTPClient::sendOnce(HTTPRequest& request, HTTPResponse& response)
{
    if (request.scheme != "http" && request.scheme != "https") {
        response.fail("Unknown scheme " + request.scheme, "");
        return false;
    }
    // The response may still hold an earlier attempt's answer. Status 0 also serves as a marker:
    // if opening fails and the status is no longer 0, the opener has already reported its own
    // reason, which is kept.
    response.status = 0;
    response.headers.clear();
    response.body.clear();
    response.bodySkipped = false;
    response.local = false;
    if (!opener_) {
        response.fail("Failed to open connection", "HTTP client used before init\n");
        return false;
    }
    // Drops errors left by earlier TLS work on this thread, so a failure to open reports just its
    // own.
    ERR_clear_error();
    // Stays in scope until the function returns, spanning the opening, the writing and the
    // reading.
    const ExchangeDeadline deadline(opener_->timeouts());
    HTTPConnection conn = opener_->open(request, response);
    if (!conn) {
        if (response.status == 0)
            response.fail("Failed to open connection", tlsErrorQueue());
        return false;
    }
    // A HEAD answer has no body even if its headers state a length, so the reader must be told not
    // to wait for one.
    const bool headOnly = request.method == "HEAD";
    errno = 0;
    if (!writeRequest(conn.get(), request)) {
        response.fail("Failed to send request",
                      "Failed to send request to " + request.hostKey() + ": " +
                          ioFailureText(opener_->timeouts()) + "\n");
        return false;
    }
    // Reset again so that an errno left by the write is not mistaken for the cause of a failed
    // read.
    errno = 0;
    HTTPReadLimits limits;
    limits.rangeLength = requestedRangeLength(request);
    if (!readResponse(conn.get(), response, headOnly, limits)) {
        response.fail("Failed to read response",
                      "No complete response from " + request.hostKey() + ": " +
                          ioFailureText(opener_->timeouts()) + "\n");
        return false;
    }
    // An unread body still sits on the connection.
    if (!response.bodySkipped)
        opener_->releaseConnection(std::move(conn), request, response);
    return true;
}

bool HTTPClient::perform(HTTPRequest& request, HTTPResponse& response, HTTPAuth* signer)
{
    // Even without a signer the base class is needed, as it follows redirects.
    HTTPAuth plain;
    if (!signer)
        signer = &plain;
    // Set before signing, because a signer may replace it: signOss() puts the regional host here.
    request.headers["Host"] = request.host;
    request.headers["Connection"] = request.close ? "close" : "keep-alive";
    // Redirects and 429 answers share the five attempts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        response.headers.clear();
        response.body.clear();
        signer->sign(request);
        if (!sendOnce(request, response))
            return false;
        const int status = response.status;
        if (status == 301 || status == 302 || status == 303 || status == 307) {
            // A full copy, as the redirect rewrites the request in place: it shows whether the
            // origin changed and lets a refused redirect restore the request. Ports are compared
            // as text, so an empty port and "443" count as different origins and the credentials
            // are dropped.
            const HTTPRequest before = request;
            signer->redirect(request, response);
            if (before.scheme == "https" && request.scheme != "https") {
                const std::string target = request.scheme;
                request = before;
                response.fail("Redirect refused",
                              "Refusing to follow a redirect from https to " + target + "\n");
                return false;
            }
            // Credentials stay with the origin they were meant for.
            if (request.scheme != before.scheme || request.host != before.host || request.port != before.port)
                dropCredentials(request);
            if (request.host != before.host)
                request.headers["Host"] = request.host;
            continue;
        }
        // Process 1234 waits 340 ms each time; the pause lies between 0 and 990 ms.
        if (status == 429) {
            // One pause per process, spread over processes by their id.
            std::this_thread::sleep_for(std::chrono::milliseconds((getpid() % 100) * 10));
            continue;
        }
        return true;
    }
    // Attempts ran out, but a response was received, so the caller gets the last redirect or 429
    // status to judge.
    return true;
}
