#pragma once

// Read-only handles over objects of the two object stores: "s3://BUCKET/KEY"
// (S3File, signature version 4) and "oss://BUCKET/KEY" (OSSFile). They read
// like HTTPFile over https, each with its own signer, which takes the keys
// from the store's process-wide credential record and builds the bucket's
// regional host name. Failures: EROFS for a write mode, ENOENT for a path
// that is not a plain bucket and key, EINVAL for control bytes in the key,
// then HTTPFile's. No keys: the RuntimeError of the credential search.

#include "base/http/AWSAuth.h"
#include "base/http/AliyunAuth.h"
#include "readdata/io/HTTPFile.h"

class S3File : public HTTPFile {
public:
    S3File(const char* path, const char* mode);
    // keys not owned; client and keys outlive the handle and its duplicates.
    S3File(const char* path, const char* mode, HTTPClient* client, AwsKeySource* keys);
    IOHandle* dup() override;

    // The region a redirect named; empty until then.
    const std::string& redirectRegion() const { return signer_.region(); }

private:
    S3File(const S3File& other);
    AWSAuth signer_;
};

class OSSFile : public HTTPFile {
public:
    OSSFile(const char* path, const char* mode);
    OSSFile(const char* path, const char* mode, HTTPClient* client, AliyunKeySource* keys);
    IOHandle* dup() override;

private:
    OSSFile(const OSSFile& other);
    AliyunAuth signer_;
};

// Splits "SCHEME://BUCKET/KEY" into bucket and the key path as sent
// (percent-encoded, with its leading "/"). errno-style result: 0, ENOENT
// for another form (port, user, query, no bucket or key), EINVAL for
// control bytes.
int splitObjectPath(const char* path, const char* scheme, std::string& bucket, std::string& keyPath);
