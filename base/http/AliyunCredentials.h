#pragma once

// The one process-wide record of the keys and region that OSS requests are
// signed with: from a profile of ~/.aliyun/config.json (modes "AK" and
// "StsToken") or from the machine's RAM role through its metadata service
// ("EcsRamRole", also when there is no config file). Keys from the file or
// the metadata service are refreshed before a signature when due. Secrets
// are never printed.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/http/AliyunAuth.h"

class AliyunCredentials : public AliyunKeySource {
public:
    enum Flags { kMetadata = 1, kConfigFile = 2, kEnvironment = 4 };

    // profile null: ALI_PROFILE or the file's current profile. Throws
    // RuntimeError when no keys are found or the mode is unknown.
    AliyunCredentials(int flags, const char* profile);

    // The process-wide record, built with every source on first use. A
    // search that throws keeps nothing, so the next call searches again.
    static AliyunCredentials* instance();

    // Re-reads the config file or the role keys when due; false when a due
    // refresh failed (the held keys stay). One runs at a time.
    bool refresh();
    AliyunKeys current() override;
    AliyunKeys keys() const;

    // The config file read, "." for the metadata service, or empty.
    const std::string& configPath() const { return configPath_; }

private:
    void setKeys(const AliyunKeys& from);

    mutable std::mutex keysMutex_;    // guards keys_ (the credentials lock)
    mutable std::mutex refreshMutex_; // one refresh at a time; guards stamp_
    AliyunKeys keys_;
    std::string configPath_;
    std::string profile_;
    std::string ramRole_;
    int64_t stamp_ = 0;
    int flags_;
};

// The string members of one profile of an OSS config file. With a stamp,
// reads only when due (as loadProfileFile). 0 read, 1 not due, -1 failure
// (unreadable, not JSON, no such profile).
int loadAliyunConfig(const std::string& path, const std::string& profile, std::map<std::string, std::string>& out,
                     int64_t* stamp);

// The keys of the machine's RAM role (role empty: the one the service
// names) into keys. With a stamp, fetches only when the held keys expire
// within 300 s. 0 fetched, 1 not due, -1 failure.
int fetchEcsRoleCredentials(AliyunKeys& keys, const std::string& role, int64_t* stamp);
