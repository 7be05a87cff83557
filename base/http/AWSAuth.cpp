/*
 * Signs an HTTP request in place with AWS signature version 4 and adjusts it when the store
 * redirects. signAwsV4 sets the date, payload-hash and token headers and completes the host, then
 * has the canonical request built, hashed and signed, so whatever the signature covers must be
 * final before awsSignature runs. AWSAuth::redirect leaves a new region or host behind for the
 * next AWSAuth::sign, so a redirected request has to be signed again.
 */
#include "base/http/AWSAuth.h"

#include <time.h>

#include <cctype>
#include <cstdlib>

#include "base/Digest.h"

namespace {

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimBlanks(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    // Without this return an all-blank value would call substr with npos as its start, which
    // throws.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size test comes first because the subtraction is unsigned and would wrap when s is
    // shorter than tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Region names and host names from the store's answers end up in the Host
// header and the signature: anything beyond these letters is not taken.
bool plainName(const std::string& s, bool dots)
{
    if (s.empty() || s.size() > 253) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && !(dots && c == '.')) return false;
    return true;
}

} // namespace

std::string awsEndpointSuffix()
{
    const char* v = std::getenv("PELORATH_S3_ENDPOINT_SUFFIX");
    return v && *v ? v : ".amazonaws.com";
}

std::string awsSigningKey(const std::string& secret, const std::string& date, const std::string& region,
                          const std::string& service)
{
    // Each digest becomes the key of the next step, so the result holds for one day, region and
    // service; another region needs a new key.
    std::string k = hmacSHA256("AWS4" + secret, date);
    k = hmacSHA256(k, region);
    k = hmacSHA256(k, service);
    return hmacSHA256(k, "aws4_request");
}

std::map<std::string, std::string> awsCanonicalHeaders(const std::map<std::string, std::string>& headers)
{
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        const std::string key = lower(name);
        // Authorization is not among the names taken, so one left from an earlier attempt does not
        // enter the new signature. Names that differ in case alone share one entry, and the later
        // in map order wins.
        if (key == "host" || key == "content-type" || key.compare(0, 6, "x-amz-") == 0) out[key] = trimBlanks(value);
    }
    return out;
}

AwsSignature awsSignature(const std::string& method, const std::string& path, const std::string& query,
                          const std::map<std::string, std::string>& canonicalHeaders,
                          const std::string& payloadHash, const std::string& amzDate, const std::string& region,
                          const std::string& service, const std::string& secret)
{
    AwsSignature s;
    std::vector<std::string> lines{method, path, query};
    // The map yields its names sorted, so the header lines and the list of names come out in the
    // same order, for example "host;x-amz-date".
    for (const auto& [name, value] : canonicalHeaders) {
        lines.push_back(name + ":" + value);
        if (!s.signedHeaders.empty()) s.signedHeaders += ';';
        s.signedHeaders += name;
    }
    lines.push_back("");
    lines.push_back(s.signedHeaders);
    lines.push_back(payloadHash);
    for (size_t i = 0; i < lines.size(); ++i) s.canonicalRequest += (i ? "\n" : "") + lines[i];

    // 20240517T150954Z gives 20240517, which must be the same in the scope and in the signing key.
    const std::string date = amzDate.substr(0, 8);
    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    s.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + hexEncode(sha256(s.canonicalRequest));
    s.signature = hexEncode(hmacSHA256(awsSigningKey(secret, date, region, service), s.stringToSign));
    return s;
}

void signAwsV4(HTTPRequest& request, const std::string& service, const std::string& region, const AwsKeys& keys,
               std::time_t now, const std::string& endpointSuffix)
{
    struct tm tm{};
    ::gmtime_r(&now, &tm);
    char amzDate[17];
    std::strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &tm);
    const std::string payloadHash = hexEncode(sha256(request.body));

    request.headers["X-Amz-Date"] = amzDate;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    // A token left from keys that had one would be signed with keys that
    // do not, and the store refuses the mix.
    if (keys.sessionToken.empty())
        request.headers.erase("X-Amz-Security-Token");
    else
        request.headers["X-Amz-Security-Token"] = keys.sessionToken;
    for (char& c : request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // With service s3 and region us-west-2, "bucket" becomes "bucket.s3.us-west-2.amazonaws.com"
    // under the default suffix. A host that already ends in the suffix stays as it is, so signing
    // the same request again does not extend it twice.
    if (!endsWith(request.host, endpointSuffix)) request.host += "." + service + "." + region + endpointSuffix;
    request.headers["Host"] = request.host;

    const AwsSignature s = awsSignature(request.method, request.path, request.query,
                                        awsCanonicalHeaders(request.headers), payloadHash, amzDate, region,
                                        service, keys.secretAccessKey);
    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" +
                                       std::string(amzDate, 8) + "/" + region + "/" + service +
                                       "/aws4_request, SignedHeaders=" + s.signedHeaders +
                                       ", Signature=" + s.signature;
}

bool awsEncodeKeyPath(const std::string& path, std::string& encoded)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits pick the first digit and the low four the second: a space, 0x20,
            // becomes %20.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // Assigned at the end, so a rejected key leaves encoded untouched and both arguments may be
    // the same string.
    encoded = std::move(out);
    return true;
}

void AWSAuth::sign(HTTPRequest& request)
{
    // One copy of the keys for the whole signature.
    const AwsKeys keys = keys_->current();
    // A region learned from a redirect takes precedence over the one that came with the keys.
    signAwsV4(request, service_, region_.empty() ? keys.region : region_, keys, std::time(nullptr), suffix_);
}

void AWSAuth::redirect(HTTPRequest& request, const HTTPResponse& response)
{
    const auto region = response.headers.find("x-amz-bucket-region");
    if (region != response.headers.end() && plainName(region->second, false)) {
        // Back to the bare bucket, so the next signature builds the host
        // for the new region.
        const size_t at = request.host.find("." + service_ + ".");
        // For example, "bucket.s3.us-east-1.amazonaws.com" is cut to "bucket".
        if (at != std::string::npos) request.host.resize(at);
        region_ = region->second;
    }
    const std::string& body = response.body;
    if (body.size() >= 10) {
        const size_t open = body.find("<Endpoint>");
        const size_t close = body.find("</Endpoint>");
        // 10 is the length of "<Endpoint>", so the last test demands at least one character
        // between the tags.
        if (open != std::string::npos && close != std::string::npos && close > open + 10) {
            const std::string host = body.substr(open + 10, close - open - 10);
            if (plainName(host, true)) request.host = host;
        }
    }
    HTTPAuth::redirect(request, response);
}
