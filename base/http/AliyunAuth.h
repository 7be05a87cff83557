#pragma once

// The OSS request signature ("OSS " + key id + ":" + Base64 of HMAC-SHA1
// over the canonical string) and the signer that applies it before every
// attempt of an OSS object request.

#include <ctime>
#include <string>

#include "base/http/HTTPClient.h"

// The keys one signature uses, copied together (see AwsKeys).
struct AliyunKeys {
    std::string accessKeyId;
    std::string accessKeySecret;
    std::string securityToken; // empty: none
    std::string region;
};

// Where signers get their keys: refreshed when due, copied under the
// source's lock.
class AliyunKeySource {
public:
    virtual ~AliyunKeySource() = default;
    virtual AliyunKeys current() = 0;
};

// The store's domain behind "bucket.oss-region": the setting
// PELORATH_OSS_ENDPOINT_SUFFIX, ".aliyuncs.com" by default.
std::string ossEndpointSuffix();

// "Date" value of a request at now: RFC 1123 in GMT, whatever the locale.
std::string ossDate(std::time_t now);

// Signs the request in place for the time now: Date, Content-MD5 and
// Content-Type (with a body), X-OSS-Security-Token (removed without one),
// the regional Host and Authorization. request.path is the key path as
// sent, percent-encoded; the signature covers it decoded, as the store does.
// Returns the string to sign, for tests.
std::string signOss(HTTPRequest& request, const std::string& service, const std::string& region,
                    const AliyunKeys& keys, std::time_t now, const std::string& endpointSuffix);

class AliyunAuth : public HTTPAuth {
public:
    // keys is not owned and outlives the signer.
    explicit AliyunAuth(AliyunKeySource* keys, std::string service = "oss")
        : keys_(keys), service_(std::move(service)), suffix_(ossEndpointSuffix())
    {
    }

    void sign(HTTPRequest& request) override;

private:
    AliyunKeySource* keys_;
    std::string service_;
    std::string suffix_;
};
