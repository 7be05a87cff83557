#pragma once

// Connections for the HTTP client: TCP with keep-alive and time-outs, TLS
// for https (always verifying the server's chain and name, with SNI), a
// buffering stream on top, and a pool of idle connections per host and port.
// HTTPProxyOpener and SOCKS5Opener (HTTPProxyOpener.h) reach the server
// through a proxy. Nothing here throws: failures return null and describe
// themselves in the response (status 400, reason "Failed to open connection").

#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/HTTPMessage.h"

// Time-outs in milliseconds; 0 waits for ever. A silent server then fails
// the exchange instead of hanging the run, and a server that trickles a byte
// now and then still meets the exchange deadline.
struct HTTPTimeouts {
    int connectMs = 30000;   // each TCP connect
    int ioMs = 120000;       // each socket read or write, the TLS handshake included
    int exchangeMs = 120000; // one whole exchange: proxy dialogue, handshake, request and response
};

// Bounds every socket read and write of this thread's connections by a
// deadline ms from now (0: none) while it lives; the previous deadline is
// restored when it ends. A read past the deadline fails like a timed-out one.
class ExchangeDeadline {
public:
    explicit ExchangeDeadline(const HTTPTimeouts& timeouts);
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

private:
    int64_t previousAt_;
    int previousIoMs_;
    int previousMs_;
};

// TLS material of a client, each DER bytes, each optional. Without CA
// material the system's trust store is used, which SSL_CERT_FILE and
// SSL_CERT_DIR extend or replace.
struct TLSMaterial {
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
    const std::vector<std::string>* caList = nullptr;
};

// A connect-to rule of the setting PELORATH_CONNECT_TO, a comma-separated
// list of HOST:PORT:ADDR:APORT: connections for HOST (".suffix" matches
// every host that ends with it) on PORT (empty: any) go to ADDR:APORT
// instead (empty: unchanged). Name, SNI and certificate check stay HOST's.
struct ConnectRule {
    std::string host, port, addr, addrPort;
};
std::vector<ConnectRule> parseConnectRules(const std::string& text);
// The address and service to connect to for host and service.
void applyConnectRules(const std::vector<ConnectRule>& rules, std::string& host, std::string& service);

class HTTPOpener {
public:
    explicit HTTPOpener(const TLSMaterial& tls, const HTTPTimeouts& timeouts = {});
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // A pooled or new connection for the request's scheme, host and port;
    // null on failure with the response describing it.
    virtual HTTPConnection open(const HTTPRequest& request, HTTPResponse& response);
    // The route, never with a password.
    virtual std::string name() const;

    // A live pooled connection for the key, or null; dead ones are dropped.
    HTTPConnection takeConnection(const std::string& key);
    // Called after every successful exchange: pools the connection unless
    // the request or the response ends it.
    void releaseConnection(HTTPConnection conn, const HTTPRequest& request,
                           const HTTPResponse& response);
    void poolConnection(const std::string& key, HTTPConnection conn);
    void closeAll();
    size_t pooledCount();

    const HTTPTimeouts& timeouts() const { return timeouts_; }
    // The host is on the no-proxy list read when the opener was made.
    bool bypassesProxy(const std::string& host) const;

protected:
    // New direct connection, buffered, TLS inside for https; not pooled.
    HTTPConnection openDirect(const HTTPRequest& request, HTTPResponse& response);
    // Wraps conn (the tunnel or socket, without buffer) in a verified TLS
    // stream for host; null (conn freed) on failure.
    HTTPConnection startTLS(HTTPConnection conn, const std::string& host, HTTPResponse& response);
    // The connection for request through an established proxy tunnel: TLS
    // inside it for https (below a fresh buffer), the tunnel itself otherwise.
    HTTPConnection overTunnel(HTTPConnection conn, const HTTPRequest& request, HTTPResponse& response);

private:
    bool setupTLSContext(const TLSMaterial& tls);

    SSL_CTX* ctx_ = nullptr;
    bool useSystemStore_ = false;
    std::once_flag trustStoreLoaded_;
    std::multimap<std::string, HTTPConnection> pool_;
    std::mutex poolMutex_;
    HTTPTimeouts timeouts_;
    std::vector<std::string> noProxyList_;
    std::vector<ConnectRule> connectRules_;
};

// Resolves host and connects to service (a port number or a service name)
// within the connect time-out; the socket gets SO_KEEPALIVE and the I/O
// time-outs. Returns a socket stream that closes the descriptor when freed.
HTTPConnection connectTo(const std::string& host, const std::string& service,
                         HTTPResponse& response, const HTTPTimeouts& timeouts = {});

// Pushes a buffering stream on top; frees conn and returns null on failure.
HTTPConnection bufferedConnection(HTTPConnection conn);

// True when host is "/", a pattern is "*", or a pattern (ASCII case
// ignored) ends the host; an empty pattern matches every host.
bool matchNoProxy(const std::string& host, const std::vector<std::string>& patterns);

// The socket descriptor at the bottom of a chain, or -1.
int connectionSocket(BIO* conn);

// Text for the last failed socket read or write: a time-out or the system's
// error text.
std::string ioFailureText(const HTTPTimeouts& timeouts);
