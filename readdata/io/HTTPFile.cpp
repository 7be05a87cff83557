#include "readdata/io/HTTPFile.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "base/http/UrlCredentials.h"

namespace {

// Whole text of decimal digits, within int64.
bool parseCount(const std::string& text, int64_t& out)
{
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL"; first and last are -1 in the
// second form, total -1 for "*".
bool parseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total)
{
    if (value.compare(0, 6, "bytes ") != 0) return false;
    const size_t slash = value.find('/', 6);
    if (slash == std::string::npos) return false;
    const std::string span = value.substr(6, slash - 6);
    const std::string whole = value.substr(slash + 1);
    total = -1;
    if (whole != "*" && !parseCount(whole, total)) return false;
    if (span == "*") {
        first = last = -1;
        return total >= 0;
    }
    const size_t dash = span.find('-');
    return dash != std::string::npos && parseCount(span.substr(0, dash), first) &&
           parseCount(span.substr(dash + 1), last) && first <= last;
}

// The answer carries exactly bytes [start, end) of an object of `size`
// bytes. Anything else (a short or empty part, another range, a server that
// ignores Range on a larger object, an object that changed size) must not
// pass for data: a short answer would end the read early.
bool holdsRange(const HTTPResponse& r, int64_t start, int64_t end, int64_t size)
{
    if (static_cast<int64_t>(r.body.size()) != end - start) return false;
    if (r.status == 200) return start == 0 && end == size;
    if (r.status != 206) return false;
    const auto it = r.headers.find("content-range");
    int64_t first, last, total;
    return it != r.headers.end() && parseContentRange(it->second, first, last, total) &&
           first == start && last == end - 1 && (total < 0 || total == size);
}

int errnoForStatus(int status)
{
    if (status == 403) return EACCES;
    if (status == 404) return ENOENT;
    return EIO;
}

// Bytes that cannot stand in a request line; a CR or LF would even start
// a header of their own.
bool hasUnsafeByte(const char* url)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p)
        if (*p <= 0x20 || *p == 0x7f) return true;
    return false;
}

} // namespace

HTTPClient& HTTPFile::sharedClient()
{
    // Built inside the static's initialiser, after OpenSSL registered its
    // own exit handler, so it is torn down before OpenSSL is.
    struct Shared {
        HTTPClient client;
        Shared()
        {
            client.loadSettings();
            client.init();
        }
    };
    static Shared shared;
    return shared.client;
}

HTTPAuth& HTTPFile::plainAuth()
{
    // Signs only URLs that carry a user and password.
    static BasicAuth auth;
    return auth;
}

HTTPFile::HTTPFile(const char* path, const char* mode) : HTTPFile(path, mode, &sharedClient(), &plainAuth()) {}

HTTPFile::HTTPFile(const char* path, const char* mode, HTTPClient* client, HTTPAuth* auth)
    : BufferIOHandle(false, kMinBuffer), client_(client), auth_(auth)
{
    start(path, mode);
}

HTTPFile::HTTPFile(HTTPClient* client, HTTPAuth* auth)
    : BufferIOHandle(false, kMinBuffer), client_(client), auth_(auth)
{
}

HTTPFile::HTTPFile(const HTTPFile& other)
    : BufferIOHandle(false, kMinBuffer), client_(other.client_), auth_(other.auth_), request_(other.request_),
      size_(other.size_), mtime_(other.mtime_), quiet_(other.quiet_)
{
    mode_ |= kSharedMode;
}

void HTTPFile::start(const char* path, const char* mode)
{
    if (mode[0] == 'w') {
        errno = error_ = EROFS;
        return;
    }
    if (hasUnsafeByte(path)) {
        errno = error_ = EINVAL;
        return;
    }
    quiet_ = mode[0] == 'q';
    request_.setUrl(path);
    restoreUrlPassword(request_);
    if ((!request_.user.empty() || !request_.password.empty()) && request_.scheme != "https" &&
        !client_->allowPlainCredentials) {
        // Anyone on the way could read them. Said once per URL: existence
        // checks and index look-ups open it again.
        static std::mutex mutex;
        static std::set<std::string> told;
        std::lock_guard<std::mutex> lock(mutex);
        if (told.insert(request_.shownUrl()).second)
            std::fprintf(stderr,
                         "Not sending the user name and password of %s over plain http: use https, or set "
                         "PELORATH_HTTP_PLAIN_CREDENTIALS=1 to allow it\n",
                         request_.shownUrl().c_str());
        errno = error_ = EACCES;
        return;
    }
    stat();
}

std::string HTTPFile::objectKey() const
{
    return request_.scheme + "://" + request_.hostKey() + request_.path + "?" + request_.query;
}

bool HTTPFile::failedBefore()
{
    std::string reason;
    if (!client_->failedBefore(request_.hostKey(), &reason) && !client_->failedBefore(objectKey(), &reason))
        return false;
    if (!quiet_)
        std::fprintf(stderr, "Not reading %s: it or its server failed earlier in this run (%s)\n",
                     request_.shownUrl().c_str(), reason.c_str());
    return true;
}

void HTTPFile::reportNoRanges()
{
    std::fprintf(stderr,
                 "Error: the server of %s does not serve byte ranges (it answered a ranged request with the "
                 "whole object), so it cannot be read\n",
                 request_.shownUrl().c_str());
    client_->rememberFailure(objectKey(), "its server does not serve byte ranges");
}

void HTTPFile::rememberFailure(bool answered, const HTTPResponse& response)
{
    const std::string reason = response.failureText();
    // A query (an existence check) prints no exchange: the reason is still
    // said once, as nothing later would say it.
    if (quiet_) std::fprintf(stderr, "Failed to open %s: %s\n", request_.shownUrl().c_str(), reason.c_str());
    // No answer at all after every attempt: the server is gone or stalls,
    // and so would every other object on it.
    client_->rememberFailure(answered ? objectKey() : request_.hostKey(), reason);
}

void HTTPFile::stat()
{
    if (failedBefore()) {
        errno = error_ = EIO;
        return;
    }
    const std::string method = request_.method;
    request_.method = "HEAD";
    HTTPResponse response;
    bool ok = false, answered = false;
    for (int attempt = 0; attempt < client_->attempts && !ok; ++attempt) {
        answered = client_->perform(request_, response, auth_);
        ok = answered && response.status == 200;
    }
    if (!ok && !quiet_) dumpExchange(request_, response);
    request_.method = method;
    if (!ok) {
        errno = error_ = errnoForStatus(response.status);
        if (error_ == EIO) rememberFailure(answered, response);
        return;
    }
    const auto length = response.headers.find("content-length");
    if (length == response.headers.end() || !parseCount(length->second, size_)) {
        if (!probeSize()) {
            errno = error_ = EIO;
            return;
        }
    }
    const auto modified = response.headers.find("last-modified");
    if (modified != response.headers.end()) mtime_ = parseHttpDate(modified->second);
}

bool HTTPFile::probeSize()
{
    // An empty or unknown size must not pass for an empty object.
    request_.headers["Range"] = "bytes=0-0";
    HTTPResponse response;
    for (int attempt = 0; attempt < client_->attempts; ++attempt) {
        if (!client_->perform(request_, response, auth_)) continue;
        if (response.bodySkipped) {
            reportNoRanges();
            return false;
        }
        const auto it = response.headers.find("content-range");
        int64_t first, last, total;
        if (it == response.headers.end() || !parseContentRange(it->second, first, last, total) || total < 0)
            continue;
        // 416 "bytes */0" is how servers answer a range on an empty object.
        if ((response.status == 206 && first == 0 && response.body.size() == 1) ||
            (response.status == 416 && first < 0 && total == 0)) {
            size_ = total;
            return true;
        }
    }
    response.body.clear();
    if (!quiet_) dumpExchange(request_, response);
    return false;
}

int64_t HTTPFile::parseHttpDate(const std::string& text)
{
    static const char* const kFormats[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%Y %H:%M:%S %Z",
                                           "%a %b %e %H:%M:%S %Y"};
    for (const char* format : kFormats) {
        struct tm tm{};
        if (::strptime(text.c_str(), format, &tm)) return static_cast<int64_t>(::timegm(&tm));
    }
    return -1;
}

IOHandle* HTTPFile::dup()
{
    return new HTTPFile(*this);
}

IOHandle* HTTPFile::open(const char* path, const char* mode)
{
    return openIOHandle(path, mode);
}

int HTTPFile::close()
{
    return error_ == 0 ? 0 : -1;
}

int HTTPFile::setBufferSize(size_t bytes)
{
    if (bytes > 0 && bytes < kMinBuffer) bytes = kMinBuffer;
    return BufferIOHandle::setBufferSize(bytes);
}

int HTTPFile::flush()
{
    error_ = EBADF;
    return -1;
}

int64_t HTTPFile::seek(int64_t offset, int whence)
{
    if (whence == SEEK_CUR && offset == 0) return tell();
    const int64_t base = whence == SEEK_CUR ? tell() : whence == SEEK_END ? size_ : 0;
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > size_) {
        error_ = EINVAL;
        return -1;
    }
    seekBuffered(target);
    return target;
}

int HTTPFile::fill()
{
    cursor_ = buffer_.get();
    avail_ = 0;
    const int64_t start = offset_;
    const int64_t end = std::min(start + static_cast<int64_t>(capacity_), size_);
    if (start >= end) return 0;
    char range[64];
    std::snprintf(range, sizeof range, "bytes=%ld-%ld", static_cast<long>(start), static_cast<long>(end - 1));
    request_.headers["Range"] = range;
    if (failedBefore()) {
        error_ = EIO;
        return -1;
    }
    bool ok = false, answered = false;
    for (int attempt = 0; attempt < client_->attempts && !ok; ++attempt) {
        answered = client_->perform(request_, response_, auth_);
        ok = answered && holdsRange(response_, start, end, size_);
        // Asking again would only bring the whole object again.
        if (answered && response_.bodySkipped) {
            reportNoRanges();
            error_ = EIO;
            return -1;
        }
    }
    if (!ok) {
        // A 2xx body here is object data, not a description of the failure.
        if (response_.status >= 200 && response_.status < 300) response_.body.clear();
        dumpExchange(request_, response_);
        rememberFailure(answered, response_);
        error_ = EIO;
        return -1;
    }
    std::memcpy(buffer_.get(), response_.body.data(), response_.body.size());
    avail_ = response_.body.size();
    offset_ += static_cast<int64_t>(avail_);
    return 0;
}
