#pragma once

// AWS signature version 4 ("AWS4-HMAC-SHA256") for object-store requests,
// and the signer that applies it before every attempt and follows the
// store's region hints.

#include <ctime>
#include <map>
#include <string>

#include "base/http/HTTPClient.h"

// The keys one signature uses, copied together so that a concurrent
// refresh cannot mix an old secret with a new key id or token.
struct AwsKeys {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken; // empty: none
    std::string region;
};

// Where signers get their keys: refreshed when due, copied under the
// source's lock. May throw RuntimeError when no keys can be found.
class AwsKeySource {
public:
    virtual ~AwsKeySource() = default;
    virtual AwsKeys current() = 0;
};

// The store's domain behind "bucket.s3.region": the setting
// PELORATH_S3_ENDPOINT_SUFFIX, ".amazonaws.com" by default.
std::string awsEndpointSuffix();

// k4 of the key chain: HMAC-SHA256 from "AWS4" + secret over date, region,
// service and "aws4_request"; raw 32 bytes.
std::string awsSigningKey(const std::string& secret, const std::string& date, const std::string& region,
                          const std::string& service);

// The signed headers of a request: lower-cased names of "host",
// "content-type" and "x-amz-*", values trimmed of blanks at both ends.
std::map<std::string, std::string> awsCanonicalHeaders(const std::map<std::string, std::string>& headers);

struct AwsSignature {
    std::string canonicalRequest;
    std::string signedHeaders;
    std::string stringToSign;
    std::string signature; // 64 lower-case hexadecimal digits
};

// The signature over already chosen canonical headers. path and query go
// into the canonical request as they stand (they are sent that way).
AwsSignature awsSignature(const std::string& method, const std::string& path, const std::string& query,
                          const std::map<std::string, std::string>& canonicalHeaders,
                          const std::string& payloadHash, const std::string& amzDate, const std::string& region,
                          const std::string& service, const std::string& secret);

// Signs the request in place for the time `now`: sets X-Amz-Date,
// X-Amz-Content-SHA256, X-Amz-Security-Token (removed when keys has no
// token), the virtual-hosted Host and Authorization.
void signAwsV4(HTTPRequest& request, const std::string& service, const std::string& region, const AwsKeys& keys,
               std::time_t now, const std::string& endpointSuffix);

// An object key path as the request line and the canonical request carry
// it: every byte but letters, digits, "-_.~" and "/" as %XX (upper-case).
// False for keys with control bytes, which no request may carry.
bool awsEncodeKeyPath(const std::string& path, std::string& encoded);

class AWSAuth : public HTTPAuth {
public:
    // keys is not owned and outlives the signer.
    explicit AWSAuth(AwsKeySource* keys, std::string service = "s3")
        : keys_(keys), service_(std::move(service)), suffix_(awsEndpointSuffix())
    {
    }

    void sign(HTTPRequest& request) override;
    // Takes the region from "x-amz-bucket-region" and the host from an
    // <Endpoint> in the body, then follows "location".
    void redirect(HTTPRequest& request, const HTTPResponse& response) override;

    // The region a redirect named; empty until then.
    const std::string& region() const { return region_; }

private:
    AwsKeySource* keys_;
    std::string service_;
    std::string region_;
    std::string suffix_;
};
