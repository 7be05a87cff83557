/*
 * Finds the OSS keys and region once, then renews the keys while the process runs. The constructor
 * picks a mode from the config profile, fills the keys and leaves in the path member how to renew
 * them: a file name, "." for the metadata service, or empty for no renewal. Each signature asks
 * for a refresh first and then copies the keys. A refresh holds its own lock through file or
 * network work and takes the keys lock just to store the result, so plain readers of the keys
 * don't wait for that work.
 */
#include "base/http/AliyunCredentials.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/Error.h"
#include "base/http/AWSCredentials.h"

namespace {

constexpr int64_t kDueSeconds = 300;

const char* const kRolePath = "/latest/meta-data/ram/security-credentials/";
const char* const kRegionPath = "/latest/meta-data/region-id";

std::string valueOf(const std::map<std::string, std::string>& m, const char* key)
{
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

} // namespace

int loadAliyunConfig(const std::string& path, const std::string& profile, std::map<std::string, std::string>& out,
                     int64_t* stamp)
{
    if (stamp) {
        // The stamp is the file's modification time as last seen. With stamp 1000 nothing is
        // checked up to time 1300; from 1301 on the file is examined, and read only if its time is
        // above 1000.
        if (std::time(nullptr) <= *stamp + kDueSeconds) return 1;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return -1;
        if (static_cast<int64_t>(st.st_mtime) <= *stamp) return 1;
        *stamp = st.st_mtime;
    }
    std::ifstream in(path);
    if (!in) return -1;
    std::stringstream text;
    text << in.rdbuf();
    // The false argument makes bad JSON come back as a discarded value instead of an exception, so
    // it ends in -1 like the other failures.
    const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -1;
    std::string name = profile;
    if (name.empty()) {
        const auto current = doc.find("current");
        if (current == doc.end() || !current->is_string()) return -1;
        name = current->get<std::string>();
    }
    const auto profiles = doc.find("profiles");
    if (profiles == doc.end() || !profiles->is_array()) return -1;
    // The first profile with the name wins. An entry that is not an object fails the whole load if
    // it comes before the match.
    for (const auto& p : *profiles) {
        if (!p.is_object()) return -1;
        const auto n = p.find("name");
        if (n == p.end() || !n->is_string() || n->get<std::string>() != name) continue;
        for (const auto& [key, value] : p.items())
            if (value.is_string()) out[key] = value.get<std::string>();
        return 0;
    }
    return -1;
}

int fetchEcsRoleCredentials(AliyunKeys& keys, const std::string& role, int64_t* stamp)
{
    // Here the stamp is the expiry time. With expiry 10000 the keys are kept up to time 9700 and
    // fetched again from 9701; a stamp of 0 is due at once.
    if (stamp && *stamp >= std::time(nullptr) + kDueSeconds) return 1;
    const std::string address = aliyunMetadataAddress();
    std::string path = kRolePath;
    if (!role.empty()) {
        path += role;
    } else {
        // Asked without a role, the service answers the directory path with the role's name, which
        // completes the path for the second request.
        std::string named;
        if (getMetadata(address, path, named) != 200) return -1;
        path += named;
    }
    std::string document;
    if (getMetadata(address, path, document) != 200) return -1;
    const nlohmann::json j = nlohmann::json::parse(document, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return -1;
    const auto code = j.find("Code");
    if (code == j.end() || !code->is_string() || code->get<std::string>() != "Success") return -1;
    const std::pair<const char*, std::string*> members[] = {{"AccessKeyId", &keys.accessKeyId},
                                                            {"AccessKeySecret", &keys.accessKeySecret},
                                                            {"SecurityToken", &keys.securityToken}};
    // Fields are written one at a time, so a failure can leave keys partly filled. A caller with
    // working keys to protect passes a separate object, as refresh() does.
    for (const auto& [name, field] : members) {
        const auto it = j.find(name);
        if (it == j.end() || !it->is_string()) return -1;
        *field = it->get<std::string>();
    }
    // Only keys that arrived whole move the stamp; without a readable expiry
    // they are due again at the next signature.
    const auto expiration = j.find("Expiration");
    if (stamp && expiration != j.end() && expiration->is_string()) {
        const int64_t t = parseExpiryTime(expiration->get<std::string>());
        if (t >= 0) *stamp = t;
    }
    return 0;
}

AliyunCredentials::AliyunCredentials(int flags, const char* profile) : flags_(flags)
{
    const bool useEnv = flags & kEnvironment;
    // An explicit profile wins over the environment; if neither is given, profile_ stays empty and
    // the file's "current" entry decides.
    if (!profile && useEnv) profile = std::getenv("ALI_PROFILE");
    if (profile) profile_ = profile;
    const std::string home = homeDirectory(useEnv);

    std::map<std::string, std::string> cfg;
    if (!home.empty() && (flags & kConfigFile)) {
        configPath_ = home + "/.aliyun/config.json";
        // The null stamp forces a read whatever the file's age. A failed load clears the path, so
        // refresh() does not try the file later.
        if (loadAliyunConfig(configPath_, profile_, cfg, nullptr) != 0) configPath_.clear();
    }
    const std::string mode = cfg.empty() ? "EcsRamRole" : valueOf(cfg, "mode");
    if (mode == "AK" || mode == "StsToken") {
        keys_.accessKeyId = valueOf(cfg, "access_key_id");
        keys_.accessKeySecret = valueOf(cfg, "access_key_secret");
        keys_.securityToken = valueOf(cfg, "sts_token");
        keys_.region = valueOf(cfg, "region_id");
        if (keys_.accessKeyId.empty()) throw RuntimeError("No aliyun credential configured");
    } else if (mode == "EcsRamRole") {
        ramRole_ = valueOf(cfg, "ram_role_name");
        keys_.region = valueOf(cfg, "region_id");
        configPath_ = ".";
        // Without the metadata flag the fetch is skipped and the path cleared, which leaves the
        // key check below to throw.
        if ((flags & kMetadata) == 0 || fetchEcsRoleCredentials(keys_, ramRole_, &stamp_) != 0) configPath_.clear();
        if (keys_.accessKeyId.empty()) throw RuntimeError("No aliyun credential configured");
    } else {
        throw RuntimeError("Unsupported auth mode " + mode);
    }
    if (keys_.accessKeySecret.empty()) throw RuntimeError("No aliyun credential configured");
    std::string region;
    if (keys_.region.empty() && (flags & kMetadata) && getMetadata(aliyunMetadataAddress(), kRegionPath, region) == 200)
        keys_.region = region;
    // The default has to be in place before the suffix is added: with neither a configured nor a
    // reported region, role keys end up with "cn-hangzhou-internal".
    if (keys_.region.empty()) keys_.region = "cn-hangzhou";
    // Role keys work only on the region's internal endpoint.
    if (mode == "EcsRamRole") keys_.region += "-internal";
}

AliyunCredentials* AliyunCredentials::instance()
{
    static std::atomic<AliyunCredentials*> record{nullptr};
    static std::mutex publish;
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished object.
    if (AliyunCredentials* r = record.load(std::memory_order_acquire)) return r;
    // Built outside the lock, with -1 setting every flag bit. Two threads may both build one; the
    // second to take the lock returns the published record and its own is freed.
    auto fresh = std::make_unique<AliyunCredentials>(-1, nullptr);
    std::lock_guard<std::mutex> lock(publish);
    if (AliyunCredentials* r = record.load(std::memory_order_acquire)) return r;
    record.store(fresh.get(), std::memory_order_release);
    return fresh.release(); // lives until exit
}

// Leaves the region alone: the constructor settled it, including any "-internal" ending, and
// refreshed keys don't carry it.
void AliyunCredentials::setKeys(const AliyunKeys& from)
{
    std::lock_guard<std::mutex> lock(keysMutex_);
    keys_.accessKeyId = from.accessKeyId;
    keys_.accessKeySecret = from.accessKeySecret;
    keys_.securityToken = from.securityToken;
}

bool AliyunCredentials::refresh()
{
    // Read without a lock because the path changes only in the constructor.
    if (configPath_.empty()) return true;
    std::lock_guard<std::mutex> one(refreshMutex_);
    if (configPath_ == ".") {
        AliyunKeys fresh;
        const int r = fetchEcsRoleCredentials(fresh, ramRole_, &stamp_);
        // Turns the three-way result into a bool: 1, not due, is success and -1 is failure. A
        // thread that waited for another's refresh usually lands here with 1, as the stamp has
        // moved.
        if (r != 0) return r > 0;
        setKeys(fresh);
        return true;
    }
    std::map<std::string, std::string> m;
    const int r = loadAliyunConfig(configPath_, profile_, m, &stamp_);
    if (r != 0) return r > 0;
    const std::string mode = valueOf(m, "mode");
    // The profile may have been edited to another mode since the start; that counts as a failed
    // refresh and the held keys stay.
    if (mode != "AK" && mode != "StsToken") return false;
    setKeys({valueOf(m, "access_key_id"), valueOf(m, "access_key_secret"), valueOf(m, "sts_token"), ""});
    return true;
}

AliyunKeys AliyunCredentials::current()
{
    refresh(); // a failed refresh signs with the keys held so far
    return keys();
}

AliyunKeys AliyunCredentials::keys() const
{
    std::lock_guard<std::mutex> lock(keysMutex_);
    return keys_;
}
