#include "base/http/HTTPOpener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/compat/StringFunctions.h"

namespace {

void processSetup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL 3 initialises itself and locks internally; a write to a
        // closed socket must fail with EPIPE instead of ending the process.
        ::signal(SIGPIPE, SIG_IGN);
    });
}

std::vector<std::string> readNoProxy()
{
    const char* v = std::getenv("no_proxy");
    if (!v)
        v = std::getenv("NO_PROXY");
    if (!v)
        return {};
    return splitString(v, ',');
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

bool setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// connect() bounded by the time-out; errno tells why it failed.
bool connectWithin(int fd, const sockaddr* addr, socklen_t len, int timeoutMs)
{
    if (!setBlocking(fd, false))
        return false;
    if (::connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (r < 0)
            return false;
        int err = 0;
        socklen_t errLen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0)
            return false;
        if (err != 0) {
            errno = err;
            return false;
        }
    }
    return setBlocking(fd, true);
}

bool setIOTimeouts(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Unread bytes, a closed peer or an error: the connection cannot carry
// another exchange.
bool connectionIsStale(BIO* conn)
{
    if (BIO_pending(conn) > 0)
        return true;
    const int fd = connectionSocket(conn);
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

bool isIPLiteral(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string tlsErrorText()
{
    const unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return "";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The exchange deadline of this thread: the steady-clock millisecond it
// falls on (0: none), the per-operation time-out that still applies below
// it, the length it was set with, and whether an operation ran into it.
thread_local int64_t t_deadlineAt = 0;
thread_local int t_deadlineIoMs = 0;
thread_local int t_deadlineMs = 0;
thread_local bool t_deadlineHit = false;

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs before every read and write of a socket stream: the socket's own
// time-out is cut to what is left of the exchange, so the whole exchange
// ends by its deadline however slowly the peer sends.
long deadlineCallback(BIO* b, int oper, const char*, size_t, int, long, int ret, size_t*)
{
    if (t_deadlineAt == 0 || (oper != BIO_CB_READ && oper != BIO_CB_WRITE))
        return ret;
    const int64_t left = t_deadlineAt - steadyMs();
    if (left <= 0) {
        t_deadlineHit = true;
        errno = EAGAIN;
        return -1;
    }
    int fd = -1;
    BIO_get_fd(b, &fd);
    if (fd < 0)
        return ret;
    int64_t ms = left;
    if (t_deadlineIoMs > 0 && t_deadlineIoMs < ms)
        ms = t_deadlineIoMs;
    t_deadlineHit = ms == left;
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, oper == BIO_CB_READ ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
    return ret;
}

} // namespace

ExchangeDeadline::ExchangeDeadline(const HTTPTimeouts& timeouts)
    : previousAt_(t_deadlineAt), previousIoMs_(t_deadlineIoMs), previousMs_(t_deadlineMs)
{
    t_deadlineAt = timeouts.exchangeMs > 0 ? steadyMs() + timeouts.exchangeMs : 0;
    t_deadlineIoMs = timeouts.ioMs;
    t_deadlineMs = timeouts.exchangeMs;
    t_deadlineHit = false;
}

ExchangeDeadline::~ExchangeDeadline()
{
    t_deadlineAt = previousAt_;
    t_deadlineIoMs = previousIoMs_;
    t_deadlineMs = previousMs_;
}

int connectionSocket(BIO* conn)
{
    BIO* sock = conn ? BIO_find_type(conn, BIO_TYPE_SOCKET) : nullptr;
    if (!sock)
        return -1;
    int fd = -1;
    BIO_get_fd(sock, &fd);
    return fd;
}

std::string ioFailureText(const HTTPTimeouts& timeouts)
{
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && t_deadlineHit && t_deadlineAt != 0)
        return "no complete exchange within " + std::to_string(t_deadlineMs) + " ms";
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return "timed out after " + std::to_string(timeouts.ioMs) + " ms";
    if (errno != 0)
        return std::strerror(errno);
    return "connection closed or malformed data";
}

bool matchNoProxy(const std::string& host, const std::vector<std::string>& patterns)
{
    if (host == "/")
        return true;
    for (const std::string& p : patterns) {
        if (p == "*")
            return true;
        if (p.size() <= host.size() && strcasecmp(host.c_str() + host.size() - p.size(), p.c_str()) == 0)
            return true;
    }
    return false;
}

HTTPConnection connectTo(const std::string& host, const std::string& service, HTTPResponse& response,
                         const HTTPTimeouts& timeouts)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        response.fail("Failed to open connection",
                      "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
        return nullptr;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    const char* step = "create socket";
    int err = 0;
    for (addrinfo* a = list.get(); a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            step = "create socket";
            err = errno;
            continue;
        }
        if (!connectWithin(fd, a->ai_addr, a->ai_addrlen, timeouts.connectMs)) {
            step = "connect";
            err = errno;
            ::close(fd);
            continue;
        }
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
            (timeouts.ioMs > 0 && !setIOTimeouts(fd, timeouts.ioMs))) {
            step = "turn on keepalive";
            err = errno;
            ::close(fd);
            continue;
        }
        BIO* sock = BIO_new_socket(fd, BIO_CLOSE);
        if (!sock) {
            ::close(fd);
            response.fail("Failed to open connection", "Failed to create socket stream\n");
            return nullptr;
        }
        BIO_set_callback_ex(sock, deadlineCallback);
        return HTTPConnection(sock);
    }
    response.fail("Failed to open connection",
                  std::string("Failed to ") + step + ": " + std::strerror(err) + "\n");
    return nullptr;
}

HTTPConnection bufferedConnection(HTTPConnection conn)
{
    if (!conn)
        return nullptr;
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf)
        return nullptr;
    BIO_set_buffer_size(buf, 16384);
    return HTTPConnection(BIO_push(buf, conn.release()));
}

std::vector<ConnectRule> parseConnectRules(const std::string& text)
{
    std::vector<ConnectRule> out;
    for (const std::string& item : splitString(text, ',')) {
        const std::vector<std::string> f = splitString(item, ':');
        if (f.size() == 4 && !f[0].empty()) out.push_back({f[0], f[1], f[2], f[3]});
    }
    return out;
}

void applyConnectRules(const std::vector<ConnectRule>& rules, std::string& host, std::string& service)
{
    const auto samePort = [](const std::string& a, const std::string& b) {
        const auto number = [](const std::string& s) {
            return s == "https" ? std::string("443") : s == "http" ? std::string("80") : s;
        };
        return number(a) == number(b);
    };
    for (const ConnectRule& r : rules) {
        const bool hostMatches = r.host[0] == '.'
                                     ? host.size() > r.host.size() &&
                                           strcasecmp(host.c_str() + host.size() - r.host.size(), r.host.c_str()) == 0
                                     : strcasecmp(host.c_str(), r.host.c_str()) == 0;
        if (!hostMatches || (!r.port.empty() && !samePort(r.port, service))) continue;
        if (!r.addr.empty()) host = r.addr;
        if (!r.addrPort.empty()) service = r.addrPort;
        return;
    }
}

HTTPOpener::HTTPOpener(const TLSMaterial& tls, const HTTPTimeouts& timeouts)
    : timeouts_(timeouts), noProxyList_(readNoProxy())
{
    if (const char* rules = std::getenv("PELORATH_CONNECT_TO")) connectRules_ = parseConnectRules(rules);
    processSetup();
    setupTLSContext(tls);
}

HTTPOpener::~HTTPOpener()
{
    closeAll();
    SSL_CTX_free(ctx_);
}

bool HTTPOpener::setupTLSContext(const TLSMaterial& tls)
{
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_)
        return false;
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The peer is always verified; a private CA is added through the
    // client's CA material or SSL_CERT_FILE / SSL_CERT_DIR, never by
    // switching the check off.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    bool ok = true;
    bool haveCA = false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    auto addCA = [&](const std::string& der) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert)
            return false;
        X509_STORE_add_cert(store, cert);
        SSL_CTX_add_client_CA(ctx_, cert);
        X509_free(cert);
        haveCA = true;
        return true;
    };
    if (!tls.caCert.empty() && !addCA(tls.caCert))
        ok = false;
    if (tls.caList)
        for (const std::string& der : *tls.caList)
            addCA(der); // entries that do not decode are skipped
    useSystemStore_ = !haveCA;
    if (!tls.clientCert.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(tls.clientCert.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(tls.clientCert.size()));
        ok = cert && SSL_CTX_use_certificate(ctx_, cert) == 1 && ok;
        X509_free(cert);
    }
    if (!tls.clientKey.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(tls.clientKey.data());
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(tls.clientKey.size()));
        ok = key && SSL_CTX_use_PrivateKey(ctx_, key) == 1 && ok;
        EVP_PKEY_free(key);
    }
    return ok;
}

std::string HTTPOpener::name() const
{
    return "DIRECT";
}

bool HTTPOpener::bypassesProxy(const std::string& host) const
{
    return matchNoProxy(host, noProxyList_);
}

HTTPConnection HTTPOpener::open(const HTTPRequest& request, HTTPResponse& response)
{
    if (HTTPConnection pooled = takeConnection(request.hostKey()))
        return pooled;
    return openDirect(request, response);
}

HTTPConnection HTTPOpener::openDirect(const HTTPRequest& request, HTTPResponse& response)
{
    std::string host = request.host, service = request.port.empty() ? request.scheme : request.port;
    applyConnectRules(connectRules_, host, service);
    HTTPConnection conn = connectTo(host, service, response, timeouts_);
    if (!conn)
        return nullptr;
    if (request.scheme == "https") {
        conn = startTLS(std::move(conn), request.host, response);
        if (!conn)
            return nullptr;
    }
    return bufferedConnection(std::move(conn));
}

HTTPConnection HTTPOpener::startTLS(HTTPConnection conn, const std::string& host, HTTPResponse& response)
{
    auto failed = [&](const std::string& why) {
        response.fail("Failed to open connection", "TLS handshake with " + host + " failed: " + why + "\n");
        return nullptr;
    };
    if (!ctx_)
        return failed("no TLS context");
    // Parsing the system's trust store takes a noticeable moment: only
    // clients that speak TLS pay for it, once.
    std::call_once(trustStoreLoaded_, [this] {
        if (useSystemStore_)
            SSL_CTX_set_default_verify_paths(ctx_);
    });
    BIO* sslBio = BIO_new_ssl(ctx_, 1);
    if (!sslBio)
        return failed(tlsErrorText());
    SSL* ssl = nullptr;
    BIO_get_ssl(sslBio, &ssl);
    if (isIPLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    HTTPConnection chain(BIO_push(sslBio, conn.release()));
    errno = 0;
    if (BIO_do_handshake(chain.get()) > 0)
        return chain;
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return failed(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    const std::string tlsText = tlsErrorText();
    return failed(tlsText.empty() ? ioFailureText(timeouts_) : tlsText);
}

HTTPConnection HTTPOpener::takeConnection(const std::string& key)
{
    for (;;) {
        HTTPConnection conn;
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            auto it = pool_.find(key);
            if (it == pool_.end())
                return nullptr;
            conn = std::move(it->second);
            pool_.erase(it);
        }
        if (!connectionIsStale(conn.get()))
            return conn;
    }
}

void HTTPOpener::releaseConnection(HTTPConnection conn, const HTTPRequest& request,
                                   const HTTPResponse& response)
{
    if (request.close || response.version <= 10)
        return;
    const auto c = response.headers.find("connection");
    if (c != response.headers.end() && c->second == "close")
        return;
    poolConnection(request.hostKey(), std::move(conn));
}

void HTTPOpener::poolConnection(const std::string& key, HTTPConnection conn)
{
    if (!conn || connectionIsStale(conn.get()))
        return;
    std::lock_guard<std::mutex> lock(poolMutex_);
    pool_.emplace(key, std::move(conn));
}

void HTTPOpener::closeAll()
{
    std::multimap<std::string, HTTPConnection> doomed;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        doomed.swap(pool_);
    }
}

size_t HTTPOpener::pooledCount()
{
    std::lock_guard<std::mutex> lock(poolMutex_);
    return pool_.size();
}

HTTPConnection HTTPOpener::overTunnel(HTTPConnection conn, const HTTPRequest& request, HTTPResponse& response)
{
    if (request.scheme != "https")
        return conn;
    BIO* buffer = conn.release();
    HTTPConnection tunnel(BIO_pop(buffer));
    BIO_free(buffer);
    HTTPConnection tls = startTLS(std::move(tunnel), request.host, response);
    if (!tls)
        return nullptr;
    return bufferedConnection(std::move(tls));
}
