/*
 * Finds the keys and region for signing and keeps the keys current. The AWSCredentials constructor
 * lets later sources replace earlier ones: config file, then credentials file or, failing that,
 * the metadata service, then the environment. It also records in source_ where a refresh has to
 * look. Before a signature, current() calls refresh(), which reloads from that source when stamp_
 * says so, and then copies the keys. stamp_ is the file's modification time for a credentials file
 * but the expiry time for metadata keys, so the two loaders test it differently.
 */
#include "base/http/AWSCredentials.h"

#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/Error.h"
#include "base/http/HTTPClient.h"

namespace {

// Keys are due again this many seconds before they expire, and a profile
// file is looked at again this long after its recorded change.
constexpr int64_t kDueSeconds = 300;

const char* const kRolePath = "/latest/meta-data/iam/security-credentials/";
const char* const kZonePath = "/latest/meta-data/placement/availability-zone";

std::string valueOf(const std::map<std::string, std::string>& m, const char* key)
{
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

const char* env(const char* name)
{
    return std::getenv(name);
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimSpace(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

} // namespace

std::string homeDirectory(bool useEnvironment)
{
    if (useEnvironment)
        if (const char* home = env("HOME")) return home;
    struct passwd pw{};
    struct passwd* found = nullptr;
    // Backs the strings that pw points to, so the directory has to be copied into the returned
    // string before this buffer goes out of scope.
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

std::string awsMetadataAddress()
{
    const char* v = env("PELORATH_AWS_METADATA_ADDRESS");
    return v && *v ? v : "169.254.169.254";
}

std::string aliyunMetadataAddress()
{
    const char* v = env("PELORATH_ALIYUN_METADATA_ADDRESS");
    return v && *v ? v : "100.100.100.200";
}

int getMetadata(const std::string& address, const std::string& path, std::string& body)
{
    HTTPClient client;
    client.timeouts = {1000, 1000, 1000};
    client.init();
    HTTPRequest request;
    request.method = "GET";
    request.scheme = "http";
    // "localhost:8080" splits into host and port "8080". Without a colon, substr(0, npos) takes
    // the whole address and the port is left alone.
    const size_t colon = address.rfind(':');
    request.host = address.substr(0, colon);
    if (colon != std::string::npos) request.port = address.substr(colon + 1);
    request.path = path;
    request.direct = 1;
    request.close = 1;
    HTTPResponse response;
    // The base signer rather than AWSAuth, whose sign() would ask for the very keys being fetched
    // here.
    HTTPAuth plain;
    if (!client.perform(request, response, &plain)) return 0;
    body = std::move(response.body);
    return response.status;
}

int64_t parseExpiryTime(const std::string& text)
{
    for (const char* format : {"%Y%m%dT%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ"}) {
        // Cleared for each format, so fields filled by a failed first attempt do not leak into the
        // second.
        struct tm tm{};
        const char* end = ::strptime(text.c_str(), format, &tm);
        if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
    }
    return -1;
}

int loadProfileFile(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                     int64_t* stamp)
{
    if (stamp) {
        // A stamp of 1000 is not due up to 1300; from 1301 on the file's time is checked. The
        // initial stamp of 0 lets the first load through.
        if (std::time(nullptr) <= *stamp + kDueSeconds) return 1;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return -1;
        if (static_cast<int64_t>(st.st_mtime) <= *stamp) return 1;
        *stamp = st.st_mtime;
    }
    std::ifstream in(path);
    if (!in) return -1;
    bool inSection = false;
    std::string previousKey;
    size_t previousIndent = 0;
    std::string raw;
    // Whole lines: session tokens are longer than any fixed buffer.
    while (std::getline(in, raw)) {
        const std::string line = trimSpace(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            inSection = trimSpace(line.substr(1, line.size() - 2)) == section;
            previousKey.clear();
            continue;
        }
        if (!inSection) continue;
        const size_t indent = raw.find_first_not_of(" \t");
        // A line indented deeper than the last key belongs to that key's value, so nested settings
        // are not mistaken for keys of the section: "s3 =" followed by "  max = 10" stores "\nmax
        // = 10" under s3. previousIndent stays that of the key, so further nested lines join it
        // too.
        if (!previousKey.empty() && indent > previousIndent) {
            out[previousKey] += "\n" + line;
            continue;
        }
        // The first separator splits the line, so a value may itself contain ':' or '='. In
        // "region = us-west-2" it is at 7, the key loses its trailing blank, and the value starts
        // at 9.
        const size_t sep = line.find_first_of(":=");
        if (sep == std::string::npos) return -1;
        std::string key = line.substr(0, sep);
        key.erase(key.find_last_not_of(" \t") + 1);
        const size_t valueAt = line.find_first_not_of(" \t", sep + 1);
        out[key] = valueAt == std::string::npos ? std::string() : line.substr(valueAt);
        previousKey = key;
        previousIndent = indent;
    }
    // A section that does not occur is no failure: the result is 0 and out gains nothing.
    return in.bad() ? -1 : 0;
}

int fetchInstanceCredentials(std::map<std::string, std::string>& out, int64_t* stamp)
{
    // With an expiry of 10000 the keys still count as good at 9700 and are fetched again from 9701
    // on.
    if (stamp && *stamp >= std::time(nullptr) + kDueSeconds) return 1;
    const std::string address = awsMetadataAddress();
    std::string role, document;
    if (getMetadata(address, kRolePath, role) != 200) return -1;
    // The first answer is the role name, which completes the path of the key document.
    if (getMetadata(address, kRolePath + role, document) != 200) return -1;
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into -1.
    const nlohmann::json j = nlohmann::json::parse(document, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return -1;
    for (const auto& [name, value] : j.items())
        if (value.is_string()) out[name] = value.get<std::string>();
    // out is already filled at this point, so callers must check the result before they use it.
    if (valueOf(out, "Code") != "Success") return -1;
    const int64_t expiry = parseExpiryTime(valueOf(out, "Expiration"));
    // Without a readable expiry the keys are due again at the next signature.
    if (stamp && expiry >= 0) *stamp = expiry;
    return 0;
}

AWSCredentials::AWSCredentials(int flags, const char* profile) : flags_(flags)
{
    const bool useEnv = flags & kEnvironment;
    if (!profile && useEnv) profile = env("AWS_PROFILE");
    if (profile) {
        profile_ = profile;
        // The config file titles its sections "[profile name]" and the credentials file "[name]";
        // the default profile is plain "default" in both.
        configSection_ = "profile " + profile_;
    } else {
        profile_ = configSection_ = "default";
    }
    const std::string home = homeDirectory(useEnv);

    std::map<std::string, std::string> cfg, cred;
    if (flags & kProfileFiles) {
        if (useEnv && env("AWS_CONFIG_FILE")) {
            configPath_ = env("AWS_CONFIG_FILE");
            if (loadProfileFile(configPath_, configSection_, cfg, nullptr) != 0)
                throw RuntimeError("Failed to load from AWS_CONFIG_FILE " + configPath_);
        } else if (!home.empty()) {
            configPath_ = home + "/.aws/config";
            if (loadProfileFile(configPath_, configSection_, cfg, nullptr) != 0) configPath_.clear();
        }
    }
    if (!cfg.empty()) {
        keys_.accessKeyId = valueOf(cfg, "aws_access_key_id");
        keys_.secretAccessKey = valueOf(cfg, "aws_secret_access_key");
        keys_.sessionToken = valueOf(cfg, "aws_session_token");
        keys_.region = valueOf(cfg, "region");
    }
    if (flags & kProfileFiles) {
        if (useEnv && env("AWS_SHARED_CREDENTIALS_FILE")) {
            source_ = env("AWS_SHARED_CREDENTIALS_FILE");
            if (loadProfileFile(source_, profile_, cred, &stamp_) != 0)
                throw RuntimeError("Failed to load from AWS_SHARED_CREDENTIALS_FILE " + source_);
        } else if (!home.empty()) {
            source_ = home + "/.aws/credentials";
            // Unlike a file named by the environment, the standard one may be missing. Clearing
            // source_ then lets the metadata service be tried below.
            if (loadProfileFile(source_, profile_, cred, &stamp_) != 0) source_.clear();
        }
    }
    if (!cred.empty()) {
        // All three are replaced together, so a session token from the config file is not paired
        // with these keys.
        keys_.accessKeyId = valueOf(cred, "aws_access_key_id");
        keys_.secretAccessKey = valueOf(cred, "aws_secret_access_key");
        keys_.sessionToken = valueOf(cred, "aws_session_token");
        cred.clear();
    }
    if ((flags & kMetadata) && source_.empty()) {
        source_ = ".";
        // Keys of a document that does not say "Success" are not used.
        if (fetchInstanceCredentials(cred, &stamp_) != 0) {
            source_.clear();
            cred.clear();
        }
        if (!cred.empty()) {
            keys_.accessKeyId = valueOf(cred, "AccessKeyId");
            keys_.secretAccessKey = valueOf(cred, "SecretAccessKey");
            keys_.sessionToken = valueOf(cred, "Token");
        }
    }
    if (useEnv) {
        const char* id = env("AWS_ACCESS_KEY_ID");
        const char* secret = env("AWS_SECRET_ACCESS_KEY");
        // True when exactly one of the two is set; half a pair would otherwise be combined with a
        // key from another source.
        if (!id != !secret)
            throw RuntimeError("Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
        if (id) {
            keys_.accessKeyId = id;
            keys_.secretAccessKey = secret;
            const char* token = env("AWS_SESSION_TOKEN");
            // Without a token in the environment, one from a file is dropped, since it belongs to
            // other keys.
            keys_.sessionToken = token ? token : "";
        }
    }
    if (keys_.accessKeyId.empty() || keys_.secretAccessKey.empty())
        throw RuntimeError("No aws credential configured");

    if (useEnv)
        if (const char* region = env("AWS_DEFAULT_REGION")) keys_.region = region;
    std::string zone;
    // The service is asked for the zone only when neither the files nor the environment gave a
    // region, which spares the request otherwise.
    if (keys_.region.empty() && (flags & kMetadata) && getMetadata(awsMetadataAddress(), kZonePath, zone) == 200) {
        // us-west-2a is in us-west-2.
        while (!zone.empty() && !std::isdigit(static_cast<unsigned char>(zone.back()))) zone.pop_back();
        keys_.region = zone;
    }
    if (keys_.region.empty()) keys_.region = "us-east-1";
}

// Threads that arrive together may each run the search. The first to take the lock publishes its
// record; the others return that one and their own is destroyed by its unique_ptr. The release
// store pairs with the acquire loads, so a reader sees a fully built record.
AWSCredentials* AWSCredentials::instance()
{
    static std::atomic<AWSCredentials*> record{nullptr};
    static std::mutex publish;
    if (AWSCredentials* r = record.load(std::memory_order_acquire)) return r;
    // The search may wait on the network: not under the lock.
    auto fresh = std::make_unique<AWSCredentials>(-1, nullptr);
    std::lock_guard<std::mutex> lock(publish);
    if (AWSCredentials* r = record.load(std::memory_order_acquire)) return r;
    record.store(fresh.get(), std::memory_order_release);
    return fresh.release(); // lives until exit
}

void AWSCredentials::setKeys(const std::string& id, const std::string& secret, const std::string& token)
{
    std::lock_guard<std::mutex> lock(keysMutex_);
    keys_.accessKeyId = id;
    keys_.secretAccessKey = secret;
    keys_.sessionToken = token;
}

bool AWSCredentials::refresh()
{
    // source_ is set in the constructor and not changed afterwards, so it can be read without a
    // lock.
    if (source_.empty()) return true;
    // A second caller waits and then finds the keys not due.
    std::lock_guard<std::mutex> one(refreshMutex_);
    std::map<std::string, std::string> m;
    if (source_ == ".") {
        const int r = fetchInstanceCredentials(m, &stamp_);
        // 1 means not due and counts as success; -1 returns false before setKeys, which keeps the
        // held keys.
        if (r != 0) return r > 0;
        setKeys(valueOf(m, "AccessKeyId"), valueOf(m, "SecretAccessKey"), valueOf(m, "Token"));
        return true;
    }
    const int r = loadProfileFile(source_, profile_, m, &stamp_);
    if (r != 0) return r > 0;
    setKeys(valueOf(m, "aws_access_key_id"), valueOf(m, "aws_secret_access_key"), valueOf(m, "aws_session_token"));
    return true;
}

AwsKeys AWSCredentials::current()
{
    refresh(); // a failed refresh signs with the keys held so far
    return keys();
}

AwsKeys AWSCredentials::keys() const
{
    // refresh() takes this lock just to store new keys, not while it reads or fetches them, so a
    // copy here does not wait for the network.
    std::lock_guard<std::mutex> lock(keysMutex_);
    return keys_;
}

int64_t AWSCredentials::stamp() const
{
    // stamp_ is written under the refresh lock, so this call waits for a refresh in progress.
    std::lock_guard<std::mutex> lock(refreshMutex_);
    return stamp_;
}
