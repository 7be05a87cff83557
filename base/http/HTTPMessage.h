#pragma once

// HTTP/1.1 request and response records and their wire format. A connection
// is a chain of OpenSSL I/O streams (BIO): a buffering stream on top, TLS
// inside for https, a socket stream that owns the descriptor at the bottom.
// Nothing here throws: failures return false.

#include <openssl/bio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct BIOChainFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
// Owns a whole chain; freeing it closes the socket.
using HTTPConnection = std::unique_ptr<BIO, BIOChainFree>;

struct HTTPRequest {
    std::string method;
    std::string scheme;   // "http" or "https"; anything else is refused when sending
    std::string host;
    std::string port;     // empty: the scheme serves as the service name
    std::string user;     // URL credentials, used by BasicAuth
    std::string password;
    std::string path;     // written as stored
    std::string query;    // without "?"; empty means none
    int32_t version = 11; // not consulted: requests always say HTTP/1.1
    int32_t direct = 0;   // non-zero: proxy openers connect straight to the server
    int32_t close = 0;    // non-zero: "Connection: close", never pooled
    std::map<std::string, std::string> headers; // byte-wise name order, case-sensitive
    std::string body;

    std::string url() const;
    // The URL for messages: a password shows as "***".
    std::string shownUrl() const;
    // Fills the seven URL fields and sets method to "GET".
    void setUrl(const std::string& url);
    // "host:port", or "host:scheme" when the port is empty.
    std::string hostKey() const;
};

struct HTTPResponse {
    int32_t version = 11; // 11, 10 or 9
    int32_t status = 0;   // 0 before an exchange; 400 when the client itself failed
    std::string reason;
    std::map<std::string, std::string> headers; // lower-cased names; repeats joined with ","
    std::string body;
    // A 200 answer to a ranged request that would bring more than the
    // range: its body was not read, and its connection cannot be reused.
    bool bodySkipped = false;
    // Set by fail(): the body is the client's own account of the failure
    // (a TLS verification error, a time-out), not the server's.
    bool local = false;

    // Marks a local failure: status 400 with the given reason and body.
    void fail(const std::string& why, const std::string& details);
    // The failure on one line: the client's account, or the HTTP status
    // and reason the server gave.
    std::string failureText() const;
};

// scheme://user:password@host:port/path?query; always succeeds. An IPv6
// literal in brackets is not recognised.
void splitUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query);

// Writes the request line, the headers in map order, the blank line and the
// body, then flushes. Adds no header of its own.
[[nodiscard]] bool writeRequest(BIO* conn, const HTTPRequest& request);

// Limits of readResponse; a header line longer than the 1023-byte line
// buffer is read whole as long as the head stays under maxHeadBytes.
struct HTTPReadLimits {
    size_t maxHeadBytes = 1 << 20;
    // The length of the byte range the request asked for (-1: none). A
    // server that ignores the range answers 200 with the whole object; its
    // body is then left unread (bodySkipped) instead of filling memory.
    int64_t rangeLength = -1;
};

// Reads one response. The caller clears headers and body first; version,
// status and reason are assigned, headers and body bytes added. headOnly:
// the request was HEAD, no body follows. Without a length header or chunks
// there is no body (reading until close is not supported).
[[nodiscard]] bool readResponse(BIO* conn, HTTPResponse& response, bool headOnly,
                                const HTTPReadLimits& limits = {});

// True for the headers that carry credentials (any letter case).
bool isCredentialHeader(const std::string& name);

// Prints both records to standard error; credential headers show as
// "<redacted>".
void dumpExchange(const HTTPRequest& request, const HTTPResponse& response);
