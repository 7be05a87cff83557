/*
 * Opens objects of the two stores as HTTPFile handles, each with its own signer. A path is checked
 * and split, the request is filled in, and only then does the base's stat() send the HEAD. A path
 * or mode refused on the way sets the error and nothing is sent.
 */
#include "readdata/io/ObjectStoreFile.h"

#include <cerrno>
#include <cstring>

#include "base/http/AWSCredentials.h"
#include "base/http/AliyunCredentials.h"

int splitObjectPath(const char* path, const char* scheme, std::string& bucket, std::string& keyPath)
{
    // A CR or LF in a key would start a header of its own.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return EINVAL;
    std::string s, host, port, user, password, key, query;
    splitUrl(path, s, host, port, user, password, key, query);
    if (s != scheme || host.empty() || !port.empty() || !user.empty() || !password.empty() || key.empty() ||
        !query.empty() || std::strchr(path, '?') || host.find(' ') != std::string::npos)
        return ENOENT;
    // "s3://:@bucket/k" and "s3://bucket:/k" split into empty parts too.
    const std::string whole = path;
    if (whole.compare(s.size() + 3, host.size() + 1, host + "/") != 0) return ENOENT;
    if (!awsEncodeKeyPath(key, keyPath)) return EINVAL;
    bucket = host;
    return 0;
}

namespace {

// Shared by both stores: checks mode and path and sets up the request of a
// plain object read; the constructor then sends the HEAD.
void startObject(HTTPRequest& request, int& error, bool& quiet, const char* path, const char* mode,
                 const char* scheme)
{
    if (mode[0] == 'w') {
        errno = error = EROFS;
        return;
    }
    std::string bucket, keyPath;
    if (const int e = splitObjectPath(path, scheme, bucket, keyPath)) {
        errno = error = e;
        return;
    }
    quiet = mode[0] == 'q';
    request.method = "GET";
    request.scheme = "https";
    // Only the bare bucket name at this point; the signer makes the full host name from it.
    request.host = bucket;
    request.path = keyPath;
}

} // namespace

S3File::S3File(const char* path, const char* mode) : S3File(path, mode, &sharedClient(), AWSCredentials::instance())
{
}

S3File::S3File(const char* path, const char* mode, HTTPClient* client, AwsKeySource* keys)
    : HTTPFile(client, nullptr), signer_(keys, "s3")
{
    // The base is constructed before signer_ exists, so it starts with a null signer. This must be
    // set before stat(), which sends a request.
    auth_ = &signer_;
    startObject(request_, error_, quiet_, path, mode, "s3");
    if (error_ == 0) stat();
}

S3File::S3File(const S3File& other) : HTTPFile(other), signer_(other.signer_)
{
    // The copied base still points at the other handle's signer, which may be destroyed first;
    // each duplicate uses its own.
    auth_ = &signer_;
}

IOHandle* S3File::dup()
{
    return new S3File(*this);
}

OSSFile::OSSFile(const char* path, const char* mode)
    : OSSFile(path, mode, &sharedClient(), AliyunCredentials::instance())
{
}

OSSFile::OSSFile(const char* path, const char* mode, HTTPClient* client, AliyunKeySource* keys)
    : HTTPFile(client, nullptr), signer_(keys, "oss")
{
    auth_ = &signer_;
    startObject(request_, error_, quiet_, path, mode, "oss");
    if (error_ == 0) stat();
}

OSSFile::OSSFile(const OSSFile& other) : HTTPFile(other), signer_(other.signer_)
{
    // As in S3File, the pointer must move from the source's signer to this copy's.
    auth_ = &signer_;
}

IOHandle* OSSFile::dup()
{
    return new OSSFile(*this);
}
