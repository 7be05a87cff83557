#include "base/http/HTTPMessage.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

std::string HTTPRequest::url() const
{
    std::string out = scheme + "://";
    if (!user.empty() && !password.empty())
        out += user + ":" + password + "@";
    else if (!user.empty())
        out += user + "@";
    out += host;
    if (!port.empty())
        out += ":" + port;
    out += path;
    if (!query.empty())
        out += "?" + query;
    return out;
}

std::string HTTPRequest::shownUrl() const
{
    HTTPRequest copy;
    copy.scheme = scheme;
    copy.user = user;
    copy.password = password.empty() ? std::string() : "***";
    copy.host = host;
    copy.port = port;
    copy.path = path;
    copy.query = query;
    return copy.url();
}

void HTTPRequest::setUrl(const std::string& text)
{
    splitUrl(text, scheme, host, port, user, password, path, query);
    method = "GET";
}

std::string HTTPRequest::hostKey() const
{
    return host + ":" + (port.empty() ? scheme : port);
}

void HTTPResponse::fail(const std::string& why, const std::string& details)
{
    status = 400;
    reason = why;
    body = details;
    local = true;
}

std::string HTTPResponse::failureText() const
{
    if (local) {
        std::string text = body.substr(0, body.find('\n'));
        return text.empty() ? reason : text;
    }
    if (status == 0) return "no answer";
    return "HTTP status " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

void splitUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query)
{
    scheme.clear(); host.clear(); port.clear(); user.clear(); password.clear();
    path.clear(); query.clear();

    std::string rest = url;
    const size_t sep = url.find("://");
    if (sep != std::string::npos) {
        scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userPart = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = userPart.find(':');
        if (colon != std::string::npos) {
            user = userPart.substr(0, colon);
            password = userPart.substr(colon + 1);
        } else {
            user = userPart;
        }
    }
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        host = rest;
    }
    const size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
}

namespace {

bool writeAll(BIO* conn, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
        const int n = BIO_write(conn, data.data() + done, chunk);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads one line into `line` without its "\r\n". Returns 1 for a line, 0 at
// the end of input before any byte, -1 on a read error or when the line
// would take the head past its byte budget.
int readLine(BIO* conn, std::string& line, size_t& budget)
{
    line.clear();
    char buf[1024];
    for (;;) {
        const int n = BIO_gets(conn, buf, sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (static_cast<size_t>(n) > budget)
            return -1;
        budget -= static_cast<size_t>(n);
        line.append(buf, static_cast<size_t>(n));
        if (buf[n - 1] == '\n')
            break;
    }
    if (line.empty())
        return 0;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return 1;
}

bool readBody(BIO* conn, uint64_t length, std::string& body)
{
    // Reserving the announced length (within reason) spares the copies and
    // page faults of a growing string; a lying server only costs memory up
    // to the cap before the read fails.
    constexpr size_t kPiece = 256 * 1024;
    body.reserve(body.size() + std::min<uint64_t>(length, uint64_t(256) << 20));
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kPiece));
        const size_t at = body.size();
        body.resize(at + want);
        const int n = BIO_read(conn, body.data() + at, static_cast<int>(want));
        if (n <= 0) {
            body.resize(at);
            return false;
        }
        body.resize(at + static_cast<size_t>(n));
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// Whole text of decimal digits that fits a signed 64-bit length.
bool parseLength(const std::string& text, uint64_t& out)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (c - '0')) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// Leading hexadecimal chunk size; extensions after it are ignored.
bool parseChunkSize(const std::string& line, uint64_t& out)
{
    uint64_t v = 0;
    size_t i = 0;
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
        if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 4))
            return false;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (i == 0)
        return false;
    out = v;
    return true;
}

bool readChunks(BIO* conn, std::string& body, size_t& budget)
{
    // Each chunk line has a budget of its own, so that a long body of small
    // chunks is not cut by the cap on the head.
    constexpr size_t kChunkLineCap = 64 * 1024;
    std::string line;
    for (;;) {
        size_t lineBudget = kChunkLineCap;
        // A body that ends before its zero chunk is truncated, not complete.
        if (readLine(conn, line, lineBudget) != 1)
            return false;
        uint64_t size = 0;
        if (!parseChunkSize(line, size))
            return false;
        if (size == 0)
            break;
        if (!readBody(conn, size, body))
            return false;
        lineBudget = kChunkLineCap;
        if (readLine(conn, line, lineBudget) != 1 || !line.empty())
            return false;
    }
    // Trailer fields, if any, up to the final empty line.
    for (;;) {
        if (readLine(conn, line, budget) != 1)
            return false;
        if (line.empty())
            return true;
    }
}

} // namespace

bool writeRequest(BIO* conn, const HTTPRequest& request)
{
    std::string head;
    head.reserve(256);
    head += request.method;
    head += ' ';
    head += request.path;
    if (!request.query.empty()) {
        head += '?';
        head += request.query;
    }
    head += " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    if (!writeAll(conn, head) || !writeAll(conn, request.body))
        return false;
    return BIO_flush(conn) > 0;
}

bool readResponse(BIO* conn, HTTPResponse& response, bool headOnly, const HTTPReadLimits& limits)
{
    size_t budget = limits.maxHeadBytes;
    std::string line;
    if (readLine(conn, line, budget) != 1 || line.compare(0, 5, "HTTP/") != 0)
        return false;
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos)
        return false;
    const std::string version = line.substr(5, sp1 - 5);
    if (version == "1.1")
        response.version = 11;
    else if (version == "1.0")
        response.version = 10;
    else if (version == "0.9")
        response.version = 9;
    else
        return false;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return false;
    response.status = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    response.reason = line.substr(sp2 + 1);

    std::string* last = nullptr;
    for (;;) {
        const int r = readLine(conn, line, budget);
        if (r < 0)
            return false;
        if (r == 0 || line.empty())
            break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!last)
                return false;
            *last += line;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
            ++v;
        auto [it, inserted] = response.headers.emplace(name, line.substr(v));
        if (!inserted) {
            it->second += ',';
            it->second += line.substr(v);
        }
        last = &it->second;
    }
    if (headOnly)
        return true;

    // With both length headers the chunked framing wins.
    const auto te = response.headers.find("transfer-encoding");
    const bool chunked = te != response.headers.end() && te->second == "chunked";
    const auto cl = response.headers.find("content-length");
    uint64_t length = 0;
    if (!chunked && cl != response.headers.end() && !parseLength(cl->second, length))
        return false;
    if (limits.rangeLength >= 0 && response.status == 200 &&
        (chunked || length > static_cast<uint64_t>(limits.rangeLength))) {
        response.bodySkipped = true;
        return true;
    }
    if (chunked)
        return readChunks(conn, response.body, budget);
    if (cl != response.headers.end())
        return readBody(conn, length, response.body);
    return true;
}

bool isCredentialHeader(const std::string& name)
{
    static const char* const kNames[] = {"Authorization", "Proxy-Authorization",
                                         "X-Amz-Security-Token", "X-OSS-Security-Token"};
    for (const char* n : kNames)
        if (strcasecmp(name.c_str(), n) == 0)
            return true;
    return false;
}

void dumpExchange(const HTTPRequest& request, const HTTPResponse& response)
{
    auto value = [](const std::string& name, const std::string& v) {
        return isCredentialHeader(name) ? std::string("<redacted>") : v;
    };
    std::fprintf(stderr, "Request %s\n", request.method.c_str());
    std::fprintf(stderr, "HOST: %s\n", request.host.c_str());
    std::fprintf(stderr, "PATH: %s\n", request.path.c_str());
    for (const auto& [name, v] : request.headers)
        std::fprintf(stderr, "%s: %s\n", name.c_str(), value(name, v).c_str());
    std::fprintf(stderr, "Response %d %s\n", response.status, response.reason.c_str());
    for (const auto& [name, v] : response.headers)
        std::fprintf(stderr, "%s: %s\n", name.c_str(), value(name, v).c_str());
    std::fprintf(stderr, "\n%s", response.body.c_str());
}
