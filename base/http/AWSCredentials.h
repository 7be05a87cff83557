#pragma once

// The one process-wide record of the keys and default region that S3
// requests are signed with, found where the usual tools keep them: the
// shared config and credentials files, the instance-metadata service,
// the environment. Keys from a credentials file or the metadata service
// are refreshed before a signature when due. Secrets are never printed.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/http/AWSAuth.h"

class AWSCredentials : public AwsKeySource {
public:
    // Sources a record may use.
    enum Flags { kMetadata = 1, kProfileFiles = 2, kEnvironment = 4 };

    // Searches the allowed sources; profile null: AWS_PROFILE or "default".
    // Throws RuntimeError when no keys are found or a named file fails.
    AWSCredentials(int flags, const char* profile);

    // The process-wide record, built with every source on first use. A
    // search that throws keeps nothing, so the next call searches again.
    static AWSCredentials* instance();

    // Re-reads the credentials file or the metadata keys when due; false
    // when a due refresh failed (the held keys stay). One runs at a time.
    bool refresh();
    // refresh, then one consistent copy of the keys.
    AwsKeys current() override;
    // The keys held, without a refresh.
    AwsKeys keys() const;

    // The credentials file read, "." for the metadata service, or empty
    // (keys from the config file or the environment: never refreshed).
    const std::string& credentialsSource() const { return source_; }
    const std::string& configPath() const { return configPath_; }
    int64_t stamp() const;

private:
    void setKeys(const std::string& id, const std::string& secret, const std::string& token);

    mutable std::mutex keysMutex_;    // guards keys_ (the credentials lock)
    mutable std::mutex refreshMutex_;      // one refresh at a time; guards stamp_
    AwsKeys keys_;
    std::string configPath_;
    std::string configSection_;
    std::string source_;
    std::string profile_;
    int64_t stamp_ = 0;
    int flags_;
};

// Reads the pairs of one section of a profile file (INI-like: "[name]",
// "key = value" or "key: value", indented continuation lines, '#' and ';'
// comments; lines of any length). With a stamp, reads only when due: more
// than 300 s after the stamp and the file's mtime moved past it. 0 read,
// 1 not due, -1 failure (what was read before a bad line stays in out).
int loadProfileFile(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                     int64_t* stamp);

// The role keys of the instance-metadata service: every string member of
// the key document into out. With a stamp, fetches only when the held keys
// expire within 300 s, and moves the stamp to the new expiry. 0 fetched,
// 1 not due, -1 failure.
int fetchInstanceCredentials(std::map<std::string, std::string>& out, int64_t* stamp);

// HOME (when useEnvironment) or the effective user's home; empty: none.
std::string homeDirectory(bool useEnvironment);

// Metadata services (host or host:port, plain http). Settings
// PELORATH_AWS_METADATA_ADDRESS and PELORATH_ALIYUN_METADATA_ADDRESS; the
// clouds' link-local addresses by default.
std::string awsMetadataAddress();
std::string aliyunMetadataAddress();

// One GET of path from a metadata service: the status (0 when no answer
// came), the body in body. Gives up within about a second, so runs off the
// cloud are not held up.
int getMetadata(const std::string& address, const std::string& path, std::string& body);

// An expiry time of a metadata document, "20240517T150954Z" or the ISO 8601
// "2024-05-17T15:09:54Z" the services send; -1 when neither.
int64_t parseExpiryTime(const std::string& text);
