#pragma once

// Read-only handle over an object behind an http:// or https:// URL: one
// HEAD at open for the size and modification time, then ranged GETs of a
// whole buffer (at least 1 MiB) as reading proceeds. The base of the
// object-store handles, which only bring their own signer.

#include <cstdint>
#include <string>

#include "base/http/HTTPClient.h"
#include "readdata/io/BufferIOHandle.h"

class HTTPFile : public BufferIOHandle {
public:
    static constexpr size_t kMinBuffer = 1 << 20;

    // Uses the process-wide client and the base signer. Failures leave
    // error() (and errno) at EROFS for a write mode, EACCES for 403,
    // ENOENT for 404, EIO otherwise.
    HTTPFile(const char* path, const char* mode);
    // As above with a given client and signer (neither owned; both must
    // outlive the handle and its duplicates).
    HTTPFile(const char* path, const char* mode, HTTPClient* client, HTTPAuth* auth);

    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override;
    [[nodiscard]] int close() override;
    int setBufferSize(size_t bytes) override;
    int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] int flush() override;
    int64_t size() override { return size_; }
    int64_t mtime() override { return mtime_; }

    // The client every remote handle shares, made from the proxy
    // environment on first use and destroyed at exit.
    static HTTPClient& sharedClient();
    // The signer of plain URLs: Basic credentials when the URL has a user
    // and password, nothing otherwise; follows redirects.
    static HTTPAuth& plainAuth();

    // "last-modified" text in any of the three HTTP date forms, as seconds
    // since 1970 UTC; -1 when none matches.
    static int64_t parseHttpDate(const std::string& text);

protected:
    // For the object-store handles: nothing sent yet; they set the
    // request up and call stat().
    HTTPFile(HTTPClient* client, HTTPAuth* auth);
    // Copy for dup: same request, size and mtime, a fresh buffer at 0.
    HTTPFile(const HTTPFile& other);
    // The HEAD: size, mtime, or the error for the status.
    void stat();
    int fill() override;

    HTTPClient* client_;
    HTTPAuth* auth_;
    HTTPRequest request_;
    int64_t size_ = -1;
    int64_t mtime_ = -1;
    bool quiet_ = false; // query mode: a failed HEAD is an answer, not worth a dump
    HTTPResponse response_; // reused by fills, so its body keeps its capacity

private:
    void start(const char* path, const char* mode);
    // The object without credentials, as the client's failure list knows it.
    std::string objectKey() const;
    // The object or its server failed before: says so (unless quiet).
    bool failedBefore();
    // A 200 with the whole object to a ranged GET: no attempt can do better.
    void reportNoRanges();
    // After the last failed attempt; answered: the server did respond.
    void rememberFailure(bool answered, const HTTPResponse& response);
    // Size from a one-byte ranged GET, for servers whose HEAD has no length.
    bool probeSize();
};
