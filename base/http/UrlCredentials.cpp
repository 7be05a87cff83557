#include "base/http/UrlCredentials.h"

#include <cctype>

#include <map>
#include <mutex>

#include "base/http/HTTPMessage.h"

namespace {

constexpr const char* kHidden = "***";

struct Store {
    std::mutex mutex;
    // "scheme://user@host:port" -> password
    std::map<std::string, std::string> passwords;
};

Store& store()
{
    static Store s;
    return s;
}

std::string storeKey(const std::string& scheme, const std::string& user, const std::string& hostPort)
{
    return scheme + "://" + user + "@" + hostPort;
}

// Characters that end a URL's authority, including the separators of the
// option lists URLs are written into.
bool endsAuthority(char c)
{
    return c == '/' || c == '?' || c == '#' || c == ',' || c == '|' || c == ';' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r' || c == '"' || c == '\'';
}

} // namespace

std::string hideUrlPasswords(const std::string& text)
{
    std::string out;
    size_t copied = 0;
    for (size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", sep + 3)) {
        size_t schemeStart = sep;
        while (schemeStart > 0 && std::isalpha(static_cast<unsigned char>(text[schemeStart - 1]))) --schemeStart;
        std::string scheme = text.substr(schemeStart, sep - schemeStart);
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "http" && scheme != "https") continue;
        const size_t start = sep + 3;
        size_t end = start;
        while (end < text.size() && !endsAuthority(text[end])) ++end;
        const size_t at = text.rfind('@', end == start ? start : end - 1);
        if (at == std::string::npos || at < start) continue;
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon > at) continue;
        const std::string password = text.substr(colon + 1, at - colon - 1);
        if (password == kHidden) continue;
        const std::string user = text.substr(start, colon - start);
        const std::string hostPort = text.substr(at + 1, end - at - 1);
        {
            std::lock_guard<std::mutex> lock(store().mutex);
            store().passwords[storeKey(scheme, user, hostPort)] = password;
        }
        out.append(text, copied, colon + 1 - copied);
        out += kHidden;
        copied = at;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

void restoreUrlPassword(HTTPRequest& request)
{
    if (request.password != kHidden) return;
    const std::string hostPort = request.port.empty() ? request.host : request.host + ":" + request.port;
    std::string scheme = request.scheme;
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> lock(store().mutex);
    const auto it = store().passwords.find(storeKey(scheme, request.user, hostPort));
    if (it != store().passwords.end()) request.password = it->second;
}
