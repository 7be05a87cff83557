/*
 * Signs OSS requests in place. The signing function first settles the date, body headers, token,
 * method and host, then builds the string to sign from those same values, so a header changed
 * later would no longer match the signature. The signer takes a fresh copy of the keys and the
 * current time on each call, which gives a repeated attempt its own date and signature.
 */
#include "base/http/AliyunAuth.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/Base64.h"
#include "base/Digest.h"
#include "base/compat/StringFunctions.h"

std::string ossEndpointSuffix()
{
    const char* v = std::getenv("PELORATH_OSS_ENDPOINT_SUFFIX");
    return v && *v ? v : ".aliyuncs.com";
}

std::string ossDate(std::time_t now)
{
    // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); time 0
    // gives "Thu, 01 Jan 1970 00:00:00 GMT".
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string signOss(HTTPRequest& request, const std::string& service, const std::string& region,
                    const AliyunKeys& keys, std::time_t now, const std::string& endpointSuffix)
{
    const std::string date = ossDate(now);
    request.headers["Date"] = date;
    std::string contentMd5, contentType;
    if (!request.body.empty()) {
        contentMd5 = md5Base64(request.body);
        request.headers["Content-MD5"] = contentMd5;
        contentType = request.headers["Content-Type"]; // added empty when missing
    } else {
        // Without a body both values are signed as empty lines, so headers left from an earlier
        // use must go.
        request.headers.erase("Content-MD5");
        request.headers.erase("Content-Type");
    }
    if (keys.securityToken.empty())
        request.headers.erase("X-OSS-Security-Token");
    else
        request.headers["X-OSS-Security-Token"] = keys.securityToken;
    request.method = toUpperCopy(request.method);

    std::string bucket;
    // A request may be signed again: the first pass turns host "b" into
    // "b.oss-cn-hangzhou.aliyuncs.com", and the next finds the suffix and takes "b" back instead
    // of appending it twice.
    if (endsWith(request.host, endpointSuffix)) {
        bucket = request.host.substr(0, request.host.find('.'));
    } else {
        bucket = request.host;
        request.host += "." + service + "-" + region + endpointSuffix;
    }
    if (request.path.empty()) request.path = "/";
    request.headers["Host"] = request.host;

    // The store orders these by their lower-case names.
    std::map<std::string, std::string> ossHeaders;
    // Runs after the token header is set or removed above, so the signature covers the token
    // actually sent.
    for (const auto& [name, value] : request.headers) {
        const std::string lower = toLowerCopy(name);
        if (lower.compare(0, 6, "x-oss-") == 0) ossHeaders[lower] = value;
    }
    std::string canonical;
    for (const auto& [name, value] : ossHeaders) canonical += name + ":" + value + "\n";
    canonical += "/" + bucket + percentDecode(request.path);
    if (!request.query.empty()) {
        std::map<std::string, std::string> pairs;
        parseKeyValueString(request.query, pairs, '&', '=');
        char sep = '?';
        for (const auto& [name, value] : pairs) {
            canonical += sep + name + "=" + value;
            sep = '&';
        }
    }
    // Empty MD5 and type values still keep their line breaks: a bodyless GET starts "GET", then
    // two empty lines, then the date.
    const std::string toSign =
        request.method + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n" + canonical;
    const std::string mac = hmacSHA1(keys.accessKeySecret, toSign);
    request.headers["Authorization"] =
        "OSS " + keys.accessKeyId + ":" + base64Encode(mac.data(), static_cast<uint32_t>(mac.size()), true);
    return toSign;
}

void AliyunAuth::sign(HTTPRequest& request)
{
    const AliyunKeys keys = keys_->current();
    signOss(request, service_, keys.region, keys, std::time(nullptr), suffix_);
}
